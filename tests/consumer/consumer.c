/* Prints the version of the brevane library it was linked against, then
 * the probe report of the file given, if any. */
#include <stdio.h>

#include <brevane/brevane.h>

int main(int argc, char **argv) {
  printf("%s\n", brevane_version());
  if (argc < 2)
    return 0;
  const char *report = NULL;
  if (brevane_probe(argv[1], &report) != 0) {
    fprintf(stderr, "consumer: %s\n", brevane_last_error());
    return 1;
  }
  printf("%s\n", report);
  return 0;
}
