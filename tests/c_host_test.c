/* A plain C host: loads the shared library and calls through its header. */
#include <stdio.h>
#include <string.h>

#include "brevane/brevane.h"

static int failures = 0;
/* A failed check is reported and counted, and the run goes on, so one run shows every broken
   check; main() turns the count into the exit status. */
#define CHECK(cond)                                                                                \
  do {                                                                                             \
    if (!(cond)) {                                                                                 \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                     \
      failures++;                                                                                  \
    }                                                                                              \
  } while (0)

int main(int argc, char **argv) {
  const char *v = brevane_version();
  /* The 13 characters compared after BV_VERSION are " (libavformat"; what follows them is left
     open. */
  CHECK(v != NULL && strncmp(v, BV_VERSION " (libavformat ", strlen(BV_VERSION) + 13) == 0);
  /* Compares addresses, not text: a second call must hand back the same string. */
  CHECK(brevane_version() == v);
  CHECK(brevane_last_error() != NULL);
  char macros[64];
  snprintf(macros, sizeof macros, "%d.%d.%d", BREVANE_VERSION_MAJOR, BREVANE_VERSION_MINOR,
           BREVANE_VERSION_PATCH);
  CHECK(strcmp(macros, BV_VERSION) == 0);

  /* A known starting value shows whether a failing call writes to its result: after the null-path
     call below it must still read "untouched". */
  const char *out = "untouched";
  CHECK(brevane_probe(NULL, &out) == -1);
  CHECK(strcmp(brevane_last_error(), "null args") == 0);
  CHECK(strcmp(out, "untouched") == 0);
  CHECK(brevane_enhance("/nonexistent/x.wav", "/tmp/y.wav", NULL, &out) == -1);
  CHECK(strcmp(brevane_last_error(), "file not found: /nonexistent/x.wav") == 0);
  CHECK(brevane_batch("/nonexistent", "/tmp/out", NULL, &out) == -1);
  CHECK(strcmp(brevane_last_error(), "input dir not found: /nonexistent") == 0);

  /* The argument is a folder holding s16.wav. Without one, these checks are skipped and the run
     can still pass. */
  if (argc > 1) {
    char path[1024];
    snprintf(path, sizeof path, "%s/s16.wav", argv[1]);
    int rc = brevane_probe(path, &out);
    if (rc != 0)
      fprintf(stderr, "probe: %s\n", brevane_last_error());
    /* 14 is the length of the opening {"duration_s": with its brace, quotes and colon. */
    CHECK(rc == 0 && strncmp(out, "{\"duration_s\":", 14) == 0);
    /* The same report through the caller-owned variant. */
    char *mine = NULL, *error = NULL;
    rc = brevane_probe2(path, NULL, NULL, &mine, &error);
    /* The order matters: strcmp() runs only once mine is known not to be NULL. It also needs the
       text behind out to outlive this second probe. */
    CHECK(rc == BREVANE_OK && error == NULL && mine != NULL && strcmp(mine, out) == 0);
    brevane_free(mine);
  }
  if (failures == 0)
    printf("c host: all checks passed\n");
  return failures ? 1 : 0;
}
