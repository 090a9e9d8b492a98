/*
 * Runs the tag command from checked paths to exit status. Paths are screened first, so a single
 * refused one ends the run before any file is touched. The library then does the tagging in one
 * call, reporting progress through the bar, and its report is printed as JSON or as text lines.
 * Usage errors, a failed call and failed files each lead to a nonzero status.
 */
#include "tag.h"

#include "core/report_json.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <yyjson.h>

#include "core/brevane_core.h"
#include "paths.h"
#include "progress_bar.h"

namespace bv::cli {

namespace {

constexpr const char kTagHelp[] = R"HELP(Usage: brevane tag FILE... [--album] [-j N] [--json]
Write loudness tags into audio files without re-encoding them: ReplayGain 2.0
track gain and peak (reference -18 LUFS) into flac, ogg, mp3 (ID3v2 TXXX) and
m4a (iTunes freeform atoms), and R128 track gain (reference -23 LUFS, in
1/256 dB) into opus. The audio packets are copied unchanged; the other tags,
chapters and cover art stay; each file is replaced atomically. Earlier
ReplayGain or R128 tags are replaced.

Options:
      --album           also write the album gain and peak (R128_ALBUM_GAIN
                        for opus): all FILEs measured as one programme
  -j, --jobs N          tag N files at once (default: the number of cores, at
                        most 8)
      --json            print the report as JSON

Exit status: 0 when every file was tagged, 1 when a file failed (it is left
as it was), 2 for a usage error, 130 when cancelled.

Examples:
  brevane tag episode.mp3
  brevane tag --album -j 4 album/*.flac
)HELP";

// The report as the library gives it, as the other commands print theirs.
bool print_tag_json(const core::TagReport &r) {
  const std::optional<std::string> text = core::to_json(r);
  if (!text)
    return false;
  std::printf("%s\n", text->c_str());
  return true;
}

} // namespace

const char *tag_help_text() { return kTagHelp; }

int run_tag(const Command &cmd) {
  // Files are replaced whole: streams and devices (a named pipe among them,
  // whose opening would wait for a writer) are not files.
  struct stat st;
  // stat follows symbolic links, so a link to a regular file passes. A path that stat cannot read,
  // or a directory, also passes here and is left to core::tag.
  for (const std::string &path : cmd.paths)
    if (refused_name(path, false) ||
        (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) {
      std::fprintf(stderr,
                   "brevane tag: %s: tag rewrites files, not streams or devices (see 'brevane tag "
                   "--help')\n",
                   path.c_str());
      return 2;
    }
  install_cancel_handlers();
  ProgressBar bar(::isatty(STDERR_FILENO) != 0, true);
  Result<core::TagReport> r = core::tag(cmd.paths, cmd.album, cmd.jobs, &bar);
  // Clear the bar before anything is printed, so messages and report lines do not mix with it.
  bar.clear();
  if (!r.ok()) {
    std::fprintf(stderr, "brevane: %s\n", r.message().c_str());
    // A failed call counts as cancelled whenever a cancel was requested, whatever its message
    // says.
    return cancel_requested() ? 130 : 1;
  }
  if (cmd.json) {
    if (!print_tag_json(*r)) {
      std::fprintf(stderr, "brevane: the report could not be written as JSON\n");
      return 1;
    }
  } else {
    for (const core::TagFile &f : r->files) {
      if (!f.ok) {
        std::fprintf(stderr, "brevane: %s\n", f.error.c_str());
        continue;
      }
      // The label tells which reference the gain is against: by the levels in the help text, a
      // file at -16 LUFS gets about -2 dB as ReplayGain (-18) but -7 dB as R128 (-23).
      const char *kind = f.container == "opus" ? "R128" : "ReplayGain";
      std::printf("%s: %.2f LUFS, peak %.2f dBTP, %s track gain %+.2f dB", f.path.c_str(),
                  f.loudness_lufs, f.peak_dbtp, kind, f.track_gain_db);
      if (f.album_gain_db)
        std::printf(", album gain %+.2f dB", *f.album_gain_db);
      std::printf("\n");
    }
    if (r->album)
      std::printf("album: %.2f LUFS, peak %.2f dBTP, gain %+.2f dB\n", r->album->loudness_lufs,
                  r->album->peak_dbtp, r->album->gain_db);
  }
  // Reached in both output modes, so a printed JSON report can still end with status 1.
  return r->failed > 0 ? 1 : 0;
}

} // namespace bv::cli
