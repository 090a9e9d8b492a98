#include "help.h"
#include "tag.h"

namespace bv::cli {

namespace {

// Lines in the help2man layout: a usage line, a paragraph, then option
// lines indented by two spaces with their description from column 24.
constexpr const char kOverview[] = R"HELP(Usage: brevane COMMAND [OPTION]... [ARGUMENT]...
Measure, clean up and master recordings of speech and music.

Commands:
  probe FILE...         measure files: duration, sample rate, channels, codec,
                        loudness, true peak and noise floor
  enhance IN OUT        denoise, repair, equalize and normalize the loudness of
                        IN and write the result to OUT
  batch IN_DIR OUT_DIR  enhance every audio file of IN_DIR into OUT_DIR
  merge REPORT...       put the reports of a batch's shards back together
  tag FILE...           write loudness tags (ReplayGain, R128), audio untouched
  version               print the library version
  help [COMMAND]        print this text, or the help of COMMAND

Options:
  -h, --help            print help (after a command: that command's help)
      --version         print the library version

'brevane COMMAND --help' lists the options of each command. Any file FFmpeg
reads is accepted as input; the extension of OUT (wav, flac, m4a, mp4, mp3,
ogg, opus) chooses the output format.

Exit status:
  0    success
  1    the operation failed (the library's message is on standard error); for
       probe, a file could not be measured; for batch, a file failed
  2    usage error: unknown command or option, bad value, wrong arguments
  130  cancelled by Ctrl-C (SIGINT) or SIGTERM

Examples:
  brevane probe talk.wav
  brevane enhance talk.wav talk-clean.flac --denoise 6 --eq podcast
  brevane batch recordings/ mastered/ -j 4 --target -16
  brevane enhance talk.wav talk.flac --preset podcast --plot talk.svg
  brevane batch recordings/ mastered/ --shard 1/4 --report r1.json
  brevane merge r0.json r1.json r2.json r3.json
)HELP";

constexpr const char kProbe[] = R"HELP(Usage: brevane probe [OPTION]... FILE...
Measure each FILE and print one row per file: duration, sample rate, channels,
codec, integrated loudness (LUFS), true peak (dBTP) and noise floor (dB). A
peak or noise floor that could not be measured shows as -70.

Options:
      --json            print the library's JSON report instead, one line per
                        file: {"duration_s":..,"sample_rate":..,"channels":..,
                        "loudness_lufs":..,"true_peak_db":..,
                        "noisefloor_db":..,"codec":"..","format":".."}
      --plot FILE.svg   also draw the short-term loudness of FILE over time
                        (the momentary loudness for a file under 3 s) as an
                        SVG picture, with dashed reference lines at -16 and
                        -23 LUFS and the steps whose true peak is above
                        -1.5 dBTP marked; only with one FILE
  -h, --help            print this help

A file that cannot be measured is reported on standard error; the other files
are still measured, and the exit status is 1.

Examples:
  brevane probe --json talk.wav | jq .loudness_lufs
  brevane probe talk.wav --plot talk.svg
)HELP";

constexpr const char kEnhance[] = R"HELP(Usage: brevane enhance [OPTION]... IN OUT
Read IN, improve it as the options ask and write the result to OUT. The
extension of OUT (wav, flac, m4a, mp4, mp3, ogg, opus; lower case) chooses the
format. OUT may be IN itself: an existing OUT is replaced only once the new
file is complete. Prints loudness and true peak before and after, the stages
applied, the time taken and the size of OUT.

Options:
      --denoise N       denoise with strength N, 0 (off, the default) to 10
      --no-loudnorm     leave the loudness as it is (normalized by default)
      --target LUFS     integrated loudness to reach, -70 to 0 (default -14)
      --true-peak DB    true-peak ceiling in dBTP, -9 to 0 (default -1.5)
      --preset NAME     target and ceiling for a kind of delivery:
                          podcast    -16 LUFS, -1.5 dBTP
                          audiobook  -19 LUFS, -3 dBTP
                          broadcast  -23 LUFS, -1 dBTP (EBU R128)
                          music      -14 LUFS, -1 dBTP
                        --target and --true-peak win over the preset,
                        wherever they stand on the line
      --skip-within LU  leave a file whose loudness is already within LU
                        (0 to 20) of the target and whose true peak is under
                        the ceiling as it is: it is copied, not processed
      --repair-clicks   remove clicks and pops
      --eq PRESET       equalizer preset: podcast, music, voice or none (the
                        default)
      --normalize-peak  raise or lower the level so the true peak lands at
                        -0.1 dB
      --level N         level the speech of the parts of a recording (two
                        voices, a drifting speaker) towards one level, 0 (off)
                        to 10, before the loudness is normalized
      --dehum MODE      remove mains hum: auto (find 50 or 60 Hz), 50 or 60
      --no-metadata     write no tags of IN into OUT (they are kept by
                        default)
      --options JSON    an options document, e.g. '{"denoise":4,"eq":"voice"}';
                        option flags given as well replace its members of
                        the same name, and a preset those of the target and
                        ceiling
      --plot FILE.svg   also draw the short-term loudness of IN and of OUT
                        over time as an SVG picture, with the target as a
                        dashed line and the steps whose true peak is above
                        the ceiling marked
      --json            print the library's JSON report instead of the table
  -q, --quiet           no progress bar
  -h, --help            print this help

The option flags map one to one onto the members of the options document:
denoise, loudnorm, target_lufs, true_peak, skip_within_lu, repair_clicks, eq,
normalize_peak and keep_metadata (a preset sets target_lufs and true_peak).
The command asks the library to keep the metadata ("keep_metadata": true)
unless --no-metadata is given or --options sets that member.

On a terminal a progress bar on standard error shows the stage, the share
done, the time elapsed and an estimate of the time left. Ctrl-C cancels: no
partial output is left behind, an existing OUT stays as it was, and the exit
status is 130.

Example:
  brevane enhance interview.m4a interview.flac --denoise 6 --eq podcast --target -16
  brevane enhance ch1.wav ch1.mp3 --preset audiobook --plot ch1.svg
)HELP";

constexpr const char kBatch[] = R"HELP(Usage: brevane batch [OPTION]... IN_DIR OUT_DIR
Enhance every audio file of IN_DIR (not its subdirectories) into OUT_DIR,
which is made with its parents when missing, with the same options for each
file. Input extensions: wav, flac, m4a, mp4, mp3, ogg and opus keep theirs;
aac, wma, webm, mov, mkv, aif, aiff and ac3 are written as m4a. Other names
are skipped, hidden ones passed over. Prints one line per file, in the
directory's order, and the totals: files enhanced, failed and skipped, and
the size written. An output that would replace another input of the batch
(OUT_DIR is IN_DIR), or that another input also writes (talk.aac and talk.m4a
both give talk.m4a), fails that file and nothing is written for it; the name
goes to the input that keeps it, else to the first in byte order. A file
enhanced onto itself is fine.

Options:
  -j, --jobs N          enhance N files at once (default: the number of
                        processors, at most 8; 1 works through them in order);
                        the report is the same for any N
      --shard K/N       work on shard K of N (K from 0 to N-1): the names at
                        the positions K, K+N, K+2N... of the listing sorted in
                        byte order; the N shards cover every file once
      --report FILE     also write the shard report to FILE (whole or not at
                        all): the report with what 'brevane merge' needs
      --resume          keep every output that is newer than its input: the
                        file counts as enhanced, with the output's size
      --plan            print what would be done, as JSON, and enhance
                        nothing: each file's paths, the failures decided
                        before reading and the outputs kept by --resume
      --denoise N       denoise with strength N, 0 (off, the default) to 10
      --no-loudnorm     leave the loudness as it is (normalized by default)
      --target LUFS     integrated loudness to reach, -70 to 0 (default -14)
      --true-peak DB    true-peak ceiling in dBTP, -9 to 0 (default -1.5)
      --preset NAME     target and ceiling for a kind of delivery:
                          podcast    -16 LUFS, -1.5 dBTP
                          audiobook  -19 LUFS, -3 dBTP
                          broadcast  -23 LUFS, -1 dBTP (EBU R128)
                          music      -14 LUFS, -1 dBTP
                        --target and --true-peak win over the preset,
                        wherever they stand on the line
      --skip-within LU  leave a file whose loudness is already within LU
                        (0 to 20) of the target and whose true peak is under
                        the ceiling as it is: it is copied, not processed
      --repair-clicks   remove clicks and pops
      --eq PRESET       equalizer preset: podcast, music, voice or none (the
                        default)
      --normalize-peak  raise or lower the level so the true peak lands at
                        -0.1 dB
      --level N         level the speech of the parts of a recording (two
                        voices, a drifting speaker) towards one level, 0 (off)
                        to 10, before the loudness is normalized
      --dehum MODE      remove mains hum: auto (find 50 or 60 Hz), 50 or 60
      --no-metadata     write no tags of IN into OUT (they are kept by
                        default)
      --album           album mode: every file gets the one gain that brings
                        the whole set to the target, so the loudness
                        differences between the files are kept (not with
                        --shard)
      --options JSON    an options document; option flags given as well
                        replace its members of the same name
      --html FILE.html  also write one page with the table of every file and
                        a small curve of the loudness of each output
      --json            print the library's JSON report instead of the lines
                        (with --shard: the shard report)
  -q, --quiet           no progress bar
  -h, --help            print this help

The exit status is 0 when every file was enhanced or skipped, 1 when a file
failed or IN_DIR holds no audio file. On a terminal a progress bar on standard
error shows the files done, the current file and stage, the share done, the
time elapsed and an estimate of the time left. Ctrl-C cancels (exit status
130).

Examples:
  brevane batch episodes/ mastered/ -j 4 --eq podcast --json | jq .failed
  brevane batch episodes/ mastered/ --shard 2/8 --resume --report r2.json
  brevane batch chapters/ out/ --preset audiobook --album --html out.html
)HELP";

constexpr const char kMerge[] = R"HELP(Usage: brevane merge REPORT...
Put the shard reports of one batch (written by 'brevane batch --shard K/N
--report FILE') back together and print the report 'brevane batch --json'
gives for the whole directory: the files in the directory's order, the
totals summed.

Options:
  -h, --help            print this help

The reports must be of the same IN_DIR, OUT_DIR (as written on the command
line), options and shard count, and of the same directory contents; each shard
from 0 to N-1 exactly once. Otherwise, or when a report is damaged, nothing is
printed, the reason is on standard error and the exit status is 1. After a
merge the exit status is that of the whole batch: 1 when a file failed or
IN_DIR holds no audio file, else 0.

Example:
  brevane merge reports/r*.json > report.json
)HELP";

constexpr const char kVersion[] = R"HELP(Usage: brevane version
Print the library's version and the libavformat version it was built
against, e.g. "1.0.2 (libavformat 59.27.100, RNNoise)".

Options:
  -h, --help            print this help
)HELP";

} // namespace

const char *help_text(Verb verb) {
  switch (verb) {
  case Verb::Probe: return kProbe;
  case Verb::Enhance: return kEnhance;
  case Verb::Batch: return kBatch;
  case Verb::Merge: return kMerge;
  case Verb::Tag: return tag_help_text();
  case Verb::Version: return kVersion;
  case Verb::Help: break;
  }
  return kOverview;
}

} // namespace bv::cli
