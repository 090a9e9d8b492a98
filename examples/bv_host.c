/*
 * A small host program for brevane: calls the exported functions and prints
 * the report (or the error) they give.
 *
 *   bv_host version
 *   bv_host probe FILE
 *   bv_host enhance IN OUT [OPTIONS_JSON]
 *   bv_host batch IN_DIR OUT_DIR [OPTIONS_JSON]
 */
#include <stdio.h>
#include <string.h>

#include "brevane/brevane.h"

static int usage(void) {
  fprintf(stderr, "usage: bv_host version | probe FILE | enhance IN OUT [OPTIONS_JSON] |"
                  " batch IN_DIR OUT_DIR [OPTIONS_JSON]\n");
  return 2;
}

int main(int argc, char **argv) {
  if (argc < 2)
    return usage();
  const char *cmd = argv[1];
  const char *report = NULL;
  int rc;
  if (strcmp(cmd, "version") == 0) {
    printf("%s\n", brevane_version());
    return 0;
  } else if (strcmp(cmd, "probe") == 0 && argc == 3) {
    rc = brevane_probe(argv[2], &report);
  } else if (strcmp(cmd, "enhance") == 0 && (argc == 4 || argc == 5)) {
    rc = brevane_enhance(argv[2], argv[3], argc == 5 ? argv[4] : NULL, &report);
  } else if (strcmp(cmd, "batch") == 0 && (argc == 4 || argc == 5)) {
    rc = brevane_batch(argv[2], argv[3], argc == 5 ? argv[4] : NULL, &report);
  } else {
    return usage();
  }
  if (report)
    printf("%s\n", report);
  if (rc != 0) {
    fprintf(stderr, "bv_host: %s\n", brevane_last_error());
    return 1;
  }
  return 0;
}
