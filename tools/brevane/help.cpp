/*
 * Keeps the help texts as raw string constants and picks one by verb. run in main.cpp passes the
 * help topic to help_text and writes the result with fputs, so a text reaches standard output
 * exactly as typed here, percent signs included, and has to bring its own final line break. The
 * constants live as long as the process, so the caller frees nothing. No compile-time check ties
 * the wording to the code it describes: a changed flag, default, column or exit status in the run_
 * functions needs the matching edit here, and in kOverview too when the summary mentions it.
 */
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
  batch IN... OUT_DIR   enhance every audio file of IN (folders, files or both)
                        into OUT_DIR
  merge REPORT...       put the reports of a batch's shards back together
  tag FILE...           write loudness tags (ReplayGain, R128), audio untouched
  version               print the library version
  help [COMMAND]        print this text, or the help of COMMAND

Options:
  -h, --help            print help (after a command: that command's help)
      --version         print the library version

'brevane COMMAND --help' lists the options of each command. Any file FFmpeg
reads is accepted as input; the extension of OUT (wav, flac, m4a, mp4, mp3,
ogg, opus, in any case) chooses the output format. An existing file is not
replaced unless -f is given (--in-place for the input itself), and -n shows
what would be done. - is standard input or output.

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

// The promises here are kept by run_probe and probe_in_order. Output follows the order of the
// FILEs because results are emitted by index: if the second file is measured first, it waits for
// the first. With --json each report is printed at its turn, while the table waits for the last
// file because its column widths depend on all rows. Of three files with a bad second one, the
// first and third are still shown and the status is 1; the plot is then not drawn. Without -j, run
// replaces the parsed default with usable_cores(), so probe is not held to batch's limit of 8.
constexpr const char kProbe[] = R"HELP(Usage: brevane probe [OPTION]... FILE...
Measure each FILE and print one row per file: duration, sample rate, channels,
codec, integrated loudness (LUFS), true peak (dBTP) and noise floor (dB). A
peak or noise floor that could not be measured shows as -70. FILE - is
standard input.

Options:
      --json            print the library's JSON report instead, one line per
                        file: {"duration_s":..,"sample_rate":..,"channels":..,
                        "loudness_lufs":..,"true_peak_db":..,
                        "noisefloor_db":..,"codec":"..","format":".."}
      --plot FILE.svg   also draw the short-term loudness of FILE over time
                        (the momentary loudness for a file under 3 s) as an
                        SVG picture, with dashed reference lines at -16 and
                        -23 LUFS and the steps whose true peak is above
                        -1.5 dBTP marked; only with one FILE. A name with an
                        audio extension, or one of the FILEs, is refused
  -j, --jobs N          measure N files at once (default: the number of
                        cores); the output is in the order of the FILEs
  -h, --help            print this help

A file that cannot be measured is reported on standard error; the other files
are still measured, and the exit status is 1.

Examples:
  brevane probe --json talk.wav | jq .loudness_lufs
  brevane probe talk.wav --plot talk.svg
  brevane probe --json -j 8 episodes/*.flac > loudness.jsonl
)HELP";

// An option without a short form starts six columns in, under the long name of "-f, --force". At
// 16 characters, --normalize-peak is the longest spelling that still leaves two blanks before
// column 24, and help2man needs that gap to tell an option from its description; a longer one
// needs its description on the next line. Preset and flags combine member by member: --preset
// podcast --target -18 gives -18 LUFS and keeps the ceiling of -1.5 dBTP. With -n, run_enhance
// still checks the options document and the names first, so a dry run can end with a usage error.
constexpr const char kEnhance[] = R"HELP(Usage: brevane enhance [OPTION]... IN OUT
Read IN, improve it as the options ask and write the result to OUT. The
extension of OUT (wav, flac, m4a, mp4, mp3, ogg, opus; in any case) chooses the
format. An existing OUT is replaced only with -f, and IN itself only with
--in-place (then OUT may be left out); either is replaced only once the new
file is complete. IN - reads standard input, OUT - writes standard output
(with --format naming its format; the report then goes nowhere, or with
--json to standard error). Prints loudness and true peak before and after,
the stages applied, the time taken and the size of OUT.

Options:
      --denoise N       denoise with strength N, 0 (off, the default) to 10
      --no-loudnorm     leave the loudness as it is (normalized by default)
      --target LUFS     integrated loudness to reach, -70 to -5 (default -14)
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
      --codec NAME      the encoder within OUT's container: aac or alac (m4a,
                        mp4), libmp3lame (mp3), flac (flac, ogg), pcm (wav),
                        libopus (opus, ogg), libvorbis (ogg)
  -b, --bitrate KBPS    bit rate of a lossy encoder, 8 to 512 kb/s
      --rate HZ         write at this sample rate (8000 to 384000; the
                        nearest the encoder takes), resampled with a long
                        filter
      --bit-depth N     samples of a wav or flac OUT: 16, 24, or 32 (float,
                        wav only); by default the source's
      --no-dither       no triangular dither when a deeper source is written
                        at 16 bits
      --format EXT      the format of OUT - (standard output)
      --plot FILE.svg   also draw the short-term loudness of IN and of OUT
                        over time as an SVG picture, with the target as a
                        dashed line and the steps whose true peak is above
                        the ceiling marked (a name with an audio extension,
                        or IN or OUT, is refused)
      --json            print the library's JSON report instead of the table
  -f, --force           replace an existing OUT
      --in-place        write onto IN itself
  -n, --dry-run         say what would be done and write nothing
      --strict          what the options document holds that is ignored (an
                        unknown key, a value of the wrong kind), or an output
                        choice the encoder changes, is a usage error instead
                        of a warning
  -q, --quiet           print errors only (no progress bar, no table)
  -v, --verbose         print each stage on standard error as it begins
  -h, --help            print this help

The option flags map one to one onto the members of the options document:
denoise, loudnorm, target_lufs, true_peak, skip_within_lu, repair_clicks, eq,
normalize_peak and keep_metadata (a preset sets target_lufs and true_peak).
The command asks the library to keep the metadata ("keep_metadata": true)
unless --no-metadata is given or --options sets that member. Flags that
contradict each other (--no-loudnorm with --target, --preset or
--skip-within; -q with -v) are usage errors.

Default encoders: wav 16-bit PCM, flac, m4a/mp4 AAC at 192 kb/s, mp3 LAME at
192 kb/s, ogg Vorbis at 160 kb/s, opus at 96 kb/s (the lossy figures for up
to two channels, scaled by the channel count above two).

On a terminal a progress bar on standard error shows the stage, the share
done, the time elapsed and an estimate of the time left. Ctrl-C cancels: no
partial output is left behind, an existing OUT stays as it was, and the exit
status is 130.

Example:
  brevane enhance interview.m4a interview.flac --denoise 6 --eq podcast --target -16
  brevane enhance ch1.wav ch1.mp3 --preset audiobook --plot ch1.svg
)HELP";

// Shard positions count from 0: of ten names, --shard 1/4 takes positions 1, 5 and 9, and shards
// 0, 2 and 3 take the other seven. Byte order matters because shards may run on different
// machines, and an order that depended on the locale could give a file to two shards or to none.
// The default for -j comes from default_jobs in main.cpp, which clamps the processor count to 1 to
// 8: 16 processors give 8, and an unknown count, reported as 0, gives 1. The enhancement options
// repeat those of kEnhance word for word in places, so edit both together.
constexpr const char kBatch[] = R"HELP(Usage: brevane batch [OPTION]... IN_DIR OUT_DIR
  or:  brevane batch [OPTION]... IN... OUT_DIR
Enhance every audio file of IN_DIR (with -r its subfolders too, mirrored
under OUT_DIR) into OUT_DIR, which is made with its parents when missing,
with the same options for each file; or the files and folders IN given.
Input extensions, in any case: wav, flac, m4a, mp4, mp3, ogg and opus keep
theirs; aac, wma, webm, mov, mkv, aif, aiff, ac3, m4b, wv, caf and mka are
written as m4a (--format chooses one format for all). Other names are
skipped, hidden ones passed over; so is a file whose output exists, unless
-f (or --resume) is given, or whose output is the input itself, unless
--in-place. Prints each file's line as it is done (files start in name
order), then each skipped name with its reason, and the totals: files
enhanced, failed and skipped, and the size written. An output that would
replace another input of the batch (OUT_DIR is IN_DIR), or that another input
also writes (talk.aac and talk.m4a both give talk.m4a), fails that file and
nothing is written for it; the name goes to the input that keeps it, else to
the first in byte order.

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
  -r, --recursive       also the files of IN_DIR's subfolders
      --suffix TEXT     add TEXT to each output's name, before its extension
      --format EXT      write every output as EXT: wav, flac, m4a, mp4, mp3,
                        ogg or opus
      --denoise N       denoise with strength N, 0 (off, the default) to 10
      --no-loudnorm     leave the loudness as it is (normalized by default)
      --target LUFS     integrated loudness to reach, -70 to -5 (default -14)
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
      --codec NAME      the encoder within OUT's container: aac or alac (m4a,
                        mp4), libmp3lame (mp3), flac (flac, ogg), pcm (wav),
                        libopus (opus, ogg), libvorbis (ogg)
  -b, --bitrate KBPS    bit rate of a lossy encoder, 8 to 512 kb/s
      --rate HZ         write at this sample rate (8000 to 384000; the
                        nearest the encoder takes), resampled with a long
                        filter
      --bit-depth N     samples of a wav or flac OUT: 16, 24, or 32 (float,
                        wav only); by default the source's
      --no-dither       no triangular dither when a deeper source is written
                        at 16 bits
      --html FILE.html  also write one page with the table of every file and
                        a small curve of the loudness of each output
      --json            print the library's JSON report instead of the lines
                        (with --shard: the shard report)
  -f, --force           replace existing outputs
      --in-place        write onto the inputs themselves (OUT_DIR is IN_DIR)
  -n, --dry-run         say what would be done and write nothing, not even
                        OUT_DIR
      --strict          an ignored part of the options document is a usage
                        error
  -q, --quiet           print errors only
  -v, --verbose         print each file's stages on standard error
  -h, --help            print this help

--report and --html refuse a name with an audio extension, an input, OUT_DIR
and each other's name. --shard, --resume, --plan and --report take one IN_DIR.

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

// run_merge reads each report into memory before merging and prints after merge_reports has
// returned a report, which is why a refused set leaves standard output empty, even with ">
// merged.json". K runs from 0 to N-1, so a batch split in four needs the reports of 0/4, 1/4, 2/4
// and 3/4; one left out or given twice is an error. shard_of records the two directories as typed,
// so start all shards with the same spelling of IN_DIR and OUT_DIR. The closing status is taken
// from the merged report's error and failed count, not from how the shards themselves ended.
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
  brevane merge reports/r*.json > merged.json
)HELP";

// The quoted version line is a sample of the format; the command prints what core::version()
// returns, so the numbers here need no update with a release. This text also shows why the raw
// strings carry the HELP delimiter: the sample holds a closing parenthesis followed directly by a
// double quote, which would end a plain raw string in the middle of the sentence. No text may
// therefore contain a closing parenthesis, the word HELP and a double quote in a row.
constexpr const char kVersion[] = R"HELP(Usage: brevane version
Print the library's version and the libavformat version it was built
against, e.g. "1.0.2 (libavformat 59.27.100, RNNoise)".

Options:
  -h, --help            print this help
)HELP";

} // namespace

// The argument is the topic asked about, not the command being run: run calls this in its
// Verb::Help case, where cmd.verb is Help itself and cmd.help_topic names the text wanted. For
// "help probe" the topic is Probe and the result is kProbe. Passing cmd.verb instead would print
// the overview for each topic. The pointer refers to static text and must not be freed or written
// to.
const char *help_text(Verb verb) {
  // There is deliberately no default label here: a compiler that warns about unhandled enumerators
  // can then point at a verb added later without a help text. With a default, such a verb would
  // quietly get the overview.
  switch (verb) {
  case Verb::Probe: return kProbe;
  case Verb::Enhance: return kEnhance;
  case Verb::Batch: return kBatch;
  case Verb::Merge: return kMerge;
  // The one text fetched by a call instead of from a constant above: the options of tag are
  // described behind tag.h, which also serves run_tag's caller. Here tag has just its summary line
  // in kOverview, so a change to what the command does may need edits in both places.
  case Verb::Tag: return tag_help_text();
  case Verb::Version: return kVersion;
  // Help as a topic means no particular command was asked about. It leaves the switch instead of
  // returning, so that the overview has a single return below.
  case Verb::Help: break;
  }
  // Also catches a Verb value that matches no enumerator, which a cast can legally produce.
  // Without a return here such a value would run off the end of a non-void function, which is
  // undefined behaviour, and fputs in run would be given a garbage pointer.
  return kOverview;
}

} // namespace bv::cli
