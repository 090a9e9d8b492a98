/*
 * brevane: measure, clean up and master recordings of speech and music.
 *
 * Text arguments are NUL-terminated byte strings; paths are handed to the
 * file system as they are, and the options document is UTF-8 JSON.
 *
 * Two families of functions do the same work:
 *
 *  - brevane_probe, brevane_enhance and brevane_batch return 0 on success
 *    and -1 on failure; after a failure brevane_last_error() says why. Their
 *    report text is owned by the library and stays valid until the next call
 *    of any of the three; copy it to keep it longer. These three are
 *    serialized inside the library: a call made while another runs waits for
 *    it, and a host calling them from several threads keeps its own lock
 *    around each call and the copying of what it returned.
 *
 *  - brevane_probe2, brevane_enhance2 and brevane_batch2 take a progress
 *    callback (which can cancel), return an error code (BREVANE_OK or one of
 *    BREVANE_ERR_*), and hand the report and the error message to the
 *    caller as text it owns and frees with brevane_free. They share nothing
 *    and take no lock: calls on different threads run at the same time.
 *
 * The library leaves FFmpeg's log level alone and sends FFmpeg's messages
 * that it does not read itself to FFmpeg's default handler.
 *
 * Options document (a JSON object; every key is optional, a key that is
 * absent keeps its default, an unknown key is ignored, a key given twice
 * counts once (the first), and a value of the wrong kind counts as the
 * default unless said otherwise; each of these is also reported in the
 * report's "warnings"):
 *   "denoise"         0..10 (default 0: off). RNNoise strength; 8 and above
 *                     also run spectral noise reduction. Rounded, clamped.
 *   "loudnorm"        true/false (default true): two-pass EBU R128 loudness
 *                     normalization to target_lufs.
 *   "target_lufs"     -70..0 LUFS (default -14). Clamped; a target that
 *                     loudness normalization cannot reach (above -5 LUFS) or
 *                     a value that is not a number fails the call before
 *                     anything is decoded.
 *   "true_peak"       -9..0 dBTP (default -1.5): the true-peak ceiling of
 *                     loudness normalization; with normalize_peak and this
 *                     key given, also the peak gain's target (else -0.1).
 *   "repair_clicks"   true/false (default false): click and crackle repair.
 *   "eq"              "podcast", "music", "voice" or "none" (default).
 *   "normalize_peak"  true/false (default false): a gain that puts the true
 *                     peak at the ceiling.
 *   "skip_within_lu"  LU, 0 or more, capped at 70 (default unset; a
 *                     negative value or one that is not a number leaves it
 *                     unset): a file already within this
 *                     much of the target, with its true peak under the
 *                     ceiling, is copied (or only re-encoded) instead of
 *                     normalized; the report then has "skipped_reason".
 *   "keep_metadata"   true/false (default false): copy tags, chapters and
 *                     the cover picture where the output's container holds
 *                     them (stale ReplayGain and R128 tags never).
 *   "album"           true/false (default false), batch only: one gain for
 *                     the whole batch, measured over all its files.
 *   "threads"         1..16 (default 4; rounded, clamped): threads one
 *                     enhance call may use; 1 runs every stage in turn on
 *                     the calling thread.
 *   "loudness_passes" 1 or 2 (default 2; any value but 1 counts as 2): with
 *                     1 the second pass takes its figures from the call's
 *                     own measurement instead of a separate measuring pass,
 *                     also where it works dynamically (the report's
 *                     "loudness_passes" says 2 where the measuring pass
 *                     ran after all: a loudness range read as 0).
 *   "jobs"            1..16 (default 1; rounded, clamped), batch only: files
 *                     enhanced at once (the report is the same).
 *   "codec"           the encoder within the output's container (default:
 *                     the format's own): "aac" or "alac" (m4a, mp4),
 *                     "libmp3lame" (mp3), "flac" (flac, ogg), "pcm" (wav),
 *                     "libopus" (opus, ogg), "libvorbis" (ogg). An unknown
 *                     name, or one the output's container cannot hold,
 *                     fails the call (BREVANE_ERR_UNSUPPORTED) before
 *                     anything is decoded.
 *   "bitrate_kbps"    kb/s, a whole number 8..512 (default: the encoder's
 *                     own): the bit rate of a lossy encoder; a lossless
 *                     output has none and ignores it. A value out of range
 *                     is ignored (and warned of).
 *   "sample_rate"     Hz, a whole number 8000..384000 (default: the input's
 *                     rate): the output is resampled to this rate, or to
 *                     the nearest one its encoder takes. A value out of
 *                     range is ignored (and warned of).
 *   "bit_depth"       16, 24 or 32 (default: the source's): the samples of a
 *                     lossless output (wav, flac, alac). 32 is 32-bit float
 *                     and is written in wav only (elsewhere the call fails,
 *                     BREVANE_ERR_UNSUPPORTED). By default 16-bit and lossy
 *                     sources give 16 bits, deeper integer sources 24 bits,
 *                     float sources float in wav and 24 bits elsewhere.
 *                     Lossy outputs are coded from float samples whatever
 *                     it says. Another value is ignored (and warned of).
 *   "dither"          true/false (default true): a reduction from a deeper
 *                     source to 16 bits gets triangular (TPDF) dither.
 *   "extensions_any_case"  true/false (default false), batch only: input
 *                     names are matched to the audio extensions in any case
 *                     ("A.WAV" as well as "a.wav").
 *   "max_files"       a whole number 1..1048576 (default 512), batch only:
 *                     at most this many names of the input directory, in
 *                     sorted order, are handled; the names after them are
 *                     skipped (reason "over the listing limit"). A value
 *                     out of range leaves the default (and is warned of).
 *   "album_limit"     "album" (default) or "track", batch album mode only:
 *                     where the album gain would put a track over the
 *                     true-peak ceiling, "album" lowers the whole album's
 *                     gain (every track keeps its difference to the
 *                     others), "track" lowers that track's alone.
 *   "level_speech"    0..10 (default 0, off): the speech leveler's strength;
 *                     brings the speech loudness of a recording's parts
 *                     towards one level, with slow gain changes, before
 *                     loudness normalization.
 *   "dehum"           "auto", 50, 60 or false (default): notches mains hum
 *                     (the fundamental and its harmonics); "auto" looks
 *                     for a 50 or 60 Hz fundamental and changes nothing
 *                     when there is none.
 *   "trim_silence"    true/false (default false): leading and trailing
 *                     silence is cut, keeping a margin next to the
 *                     programme.
 *   "trim_threshold_lu"  LU, 10..70 (default 30): how far under the
 *                     programme's loudness audio counts as silence.
 *   "trim_margin_s"   seconds, 0..10 (default 0.5): the silence kept next
 *                     to the programme at each end.
 *   "spill_dir"       a folder: where the working audio goes when the
 *                     destination's folder has no room for it (default:
 *                     $TMPDIR, else /tmp); the call fails before decoding,
 *                     naming the space needed, when neither has room.
 *   "max_pause_s"     seconds, 0.1..60 (default: inner pauses stay): every
 *                     inner pause longer than this is shortened to it.
 *
 * Reports (compact JSON objects; loudness in LUFS, true peaks in dBTP,
 * noise floor in dB, LRA in LU; a peak or noise floor that could not be
 * measured, e.g. digital silence, is -70; keys marked "only when" are absent
 * otherwise):
 *   probe:
 *     "duration_s"     seconds (as the container states it; the decoded
 *                      length when the container only estimates it or the
 *                      input is damaged)
 *     "sample_rate"    Hz, of the best audio stream
 *     "channels"       1..8
 *     "loudness_lufs", "true_peak_db", "noisefloor_db"
 *     "codec", "format"  FFmpeg's names of the codec and the container
 *     "input_damaged"  true, only when the tail could not be decoded or audio
 *                      was lost in the middle (replaced by silence)
 *     "packets_lost"   only when packets were refused in the middle: how
 *                      many (their audio replaced by silence of its length)
 *   enhance:
 *     "output"         the path written
 *     "before_lufs", "after_lufs"  integrated loudness, input and output
 *     "before_peak", "after_peak"  true peaks, input and output
 *     "size_mb"        size of the written file in MiB
 *     "duration_s"     the input's duration in seconds
 *     "applied"        stages that ran, in order: "dehum", "trim_silence",
 *                      "denoise", "level_speech", "loudnorm",
 *                      "repair_clicks", "eq_<preset>", "normalize_peak"
 *     "loudness_passes" 1 or 2, only when "loudness_passes": 1 was asked
 *     "loudnorm_mode"  "linear", "dynamic", "gain" or "skipped"
 *     "loudnorm_note"  why, only when the mode is not "linear"
 *     "lra_before", "lra_after"  loudness range, input and output
 *     "skipped_reason" only when skip_within_lu left the file as it was
 *     "output_sample_rate"  Hz, only when the output was written at
 *                      another rate than the input's ("sample_rate" asked
 *                      for it, or the encoder could not take the input's)
 *     "input_damaged"  true, only when the input's tail could not be decoded
 *                      or audio was lost in the middle
 *     "packets_lost"   as in probe
 *     "links_broken"   only when the replaced destination had other hard
 *                      links: how many (they keep its previous content)
 *     "ceiling_passes" 2..3, only when the output had to be encoded again
 *                      to hold the true-peak ceiling (or a dynamic pass's
 *                      target): the encodes it took in all
 *     "clipped_samples"  only when not 0: samples beyond full scale that
 *                      were clipped when written as integer samples (the
 *                      audio is worked on as floats, overs kept, until then)
 *     "hum_hz", "hum_harmonics"  only when "dehum" was asked for: the mains
 *                      fundamental notched in Hz (null when none was found)
 *                      and how many of its harmonics
 *     "trimmed_s", "trim_start_s", "trim_end_s"  only when "trim_silence"
 *                      was asked for: seconds cut in all, at the start and
 *                      at the end
 *     "warnings"       only when the options document held something that
 *                      was ignored: one short text per unknown key, key
 *                      given again, value of the wrong kind, "eq" name it
 *                      does not know, or "bitrate_kbps", "sample_rate" or
 *                      "max_files" out of range, in document order; always
 *                      the last key
 *   batch:
 *     "files"          one object per file handed to enhance, in listing
 *                      order: "in" (the input's file name), then either
 *                      "out", "size_bytes" (-1 when the output could not be
 *                      reopened), "before_lufs", "after_lufs", "before_peak",
 *                      "after_peak" and, in album mode, "gain_limited"
 *                      (true, only when the ceiling held the gain back), or
 *                      "error" (the file's message)
 *     "processed", "failed"  files handed to enhance, and those that failed
 *     "skipped"        names left out: not audio files, not regular files,
 *                      or over the listing limit ("max_files")
 *     "total_mb"       size of everything written, in MiB
 *     "album"          album mode only: {"loudness_lufs", "true_peak_db",
 *                      "gain_db", "after_lufs", "limited"} of the whole set:
 *                      the inputs' loudness and peak, the gain applied, the
 *                      outputs' loudness as one programme (only when every
 *                      output was measured) and "limited" (true, only when
 *                      the true-peak ceiling lowered the whole album). A
 *                      figure that is not a finite number is null, here and
 *                      in "files".
 *     "skipped_files"  only when names were skipped: one {"name", "reason"}
 *                      per skipped name, in sorted order; reason "not an
 *                      audio file", "not a regular file" or "over the
 *                      listing limit"
 *     "warnings"       as in enhance, only when there are any; always the
 *                      last key
 *   tag (brevane_tag):
 *     "files"          one object per path, in the order given: "path",
 *                      "ok", then either "error" (the file is as it was) or
 *                      "container" ("flac", "ogg", "opus", "mp3", "m4a"),
 *                      "loudness_lufs", "peak_dbtp" (true peak),
 *                      "track_gain_db" (ReplayGain 2.0 to -18 LUFS; for
 *                      Opus the R128 gain to -23 LUFS) and, in album mode,
 *                      "album_gain_db"
 *     "tagged", "failed"  counts
 *     "album"          album mode only: {"loudness_lufs", "peak_dbtp",
 *                      "gain_db"} of the whole set
 */
#ifndef BREVANE_BREVANE_H
#define BREVANE_BREVANE_H

#ifdef __cplusplus
extern "C" {
#endif

/* The library version this header belongs to (brevane_version() gives the
 * version of the library actually loaded). */
#define BREVANE_VERSION_MAJOR 1
#define BREVANE_VERSION_MINOR 0
#define BREVANE_VERSION_PATCH 2

#if defined(__GNUC__)
#define BREVANE_API __attribute__((visibility("default")))
#else
#define BREVANE_API
#endif

/*
 * The version text, for example "1.0.2 (libavformat 62.12.101, RNNoise)":
 * the library's version and the libavformat version it was built against.
 * The same address is returned at every call.
 */
BREVANE_API const char *brevane_version(void);

/*
 * The message of the last failure, or "" when the last operation recorded
 * none. Never NULL. Each of the three operations empties it when it starts;
 * it stays valid, and unchanged, until the next operation starts.
 */
BREVANE_API const char *brevane_last_error(void);

/*
 * Decode in_path (any audio file FFmpeg reads), measure it and store in
 * *out_json the address of a compact JSON report:
 *   {"duration_s":..,"sample_rate":..,"channels":..,"loudness_lufs":..,
 *    "true_peak_db":..,"noisefloor_db":..,"codec":"..","format":".."}
 * Loudness is in LUFS, peaks and noise floor in dB; a peak or noise floor
 * that could not be measured is reported as -70.
 * Returns 0, or -1 with the error text set and *out_json untouched.
 */
BREVANE_API int brevane_probe(const char *in_path, const char **out_json);

/*
 * Read in_path, improve it as options_json asks and write the result to
 * out_path, whose extension (wav, flac, m4a, mp4, mp3, ogg, opus; case
 * sensitive) chooses the format. options_json may be NULL or "" for the
 * defaults; its keys are "denoise" (0..10), "loudnorm" (true/false),
 * "target_lufs" (-70..0), "repair_clicks", "eq" ("podcast", "music",
 * "voice", "none") and "normalize_peak". An existing out_path, the input
 * itself included, is replaced only once the new file is complete.
 * On success *out_json receives a report:
 *   {"output":"..","before_lufs":..,"after_lufs":..,"before_peak":..,
 *    "after_peak":..,"size_mb":..,"duration_s":..,"applied":[..]}
 * Returns 0, or -1 with the error text set and *out_json untouched.
 * The other options keys above work here too, and the report carries the
 * other enhance keys above.
 * (With the debugging variable BV_TEST_CHAIN set it returns 1 or 0 and
 * writes neither a file nor a report.)
 */
BREVANE_API int brevane_enhance(const char *in_path, const char *out_path, const char *options_json,
                                const char **out_json);

/*
 * Enhance every audio file of in_dir into out_dir (created with its parents
 * when missing), with the same options_json (may be NULL) for each file.
 * On return *out_json holds a report:
 *   {"files":[{"in":..,"out":..,"size_bytes":..} or {"in":..,"error":..}],
 *    "processed":N,"failed":N,"skipped":N,"total_mb":..}
 * (and the other batch keys above). Returns 0 when at least one file was
 * handed to enhance (even if it failed). Returns -1 with the error text set otherwise; when no
 * audio file was found the report is still stored in *out_json.
 */
BREVANE_API int brevane_batch(const char *in_dir, const char *out_dir, const char *options_json,
                              const char **out_json);

/*
 * Result codes of brevane_probe2, brevane_enhance2 and brevane_batch2:
 *   BREVANE_OK                    success
 *   BREVANE_ERR_FAILED            any other failure: decoding, filtering,
 *                                 encoding
 *   BREVANE_ERR_CANCELLED         the progress callback asked to stop
 *                                 (message "cancelled")
 *   BREVANE_ERR_NOT_FOUND         the input file or directory does not
 *                                 exist, or a directory holds no audio file
 *   BREVANE_ERR_UNSUPPORTED       not audio, or a format, extension, rate or
 *                                 layout the library or the output cannot take
 *   BREVANE_ERR_OUT_OF_MEMORY     no memory ("oom")
 *   BREVANE_ERR_IO                reading or writing a file or directory
 *                                 failed
 *   BREVANE_ERR_INVALID_OPTIONS   the options document does not parse or
 *                                 asks for what cannot be done (a target out
 *                                 of reach, album mode over shards)
 *   BREVANE_ERR_INVALID_ARGUMENT  a required pointer is NULL ("null args")
 *   BREVANE_ERR_INTERNAL          a fault inside the library
 */
#define BREVANE_OK 0
#define BREVANE_ERR_FAILED 1
#define BREVANE_ERR_CANCELLED 2
#define BREVANE_ERR_NOT_FOUND 3
#define BREVANE_ERR_UNSUPPORTED 4
#define BREVANE_ERR_OUT_OF_MEMORY 5
#define BREVANE_ERR_IO 6
#define BREVANE_ERR_INVALID_OPTIONS 7
#define BREVANE_ERR_INVALID_ARGUMENT 8
#define BREVANE_ERR_INTERNAL 9

/*
 * Progress callback: stage is the name of the step under way, in the order
 * an enhance runs them ("decode", "measure", "remove hum", "trim silence",
 * "denoise", "level speech", "first loudness pass",
 * "second pass and encode", "measure after"; the steps the options do not
 * ask for are left out; a probe reports "decode" as it reads the file and
 * "measure" at its end, a tag call "measure"), fraction the share of the
 * whole call done so far (0..1, never decreasing within a call; for a
 * batch, the share of the batch), user the pointer given with the
 * callback. It is called at least once per second of audio worked through
 * in every stage, on the thread of the call (for a batch or a tag call with
 * several jobs, on one of its threads, never two at once). stage is valid
 * only during the callback. Returning non-zero cancels the call, which then
 * ends with BREVANE_ERR_CANCELLED. The callback must not call back into the
 * library's functions of the same call, and must return (no longjmp, no C++
 * exception).
 */
typedef int (*brevane_progress_fn)(const char *stage, double fraction, void *user);

/*
 * The operations with progress, cancelling and caller-owned results. They
 * do what brevane_probe, brevane_enhance and brevane_batch do, with the same
 * arguments, options and reports, and:
 *   progress, user   the callback (may be NULL: no progress, no cancel) and
 *                    the pointer it is given.
 *   out_json         required; receives the report (NUL-terminated,
 *                    caller-owned: free it with brevane_free), or NULL on
 *                    failure (but see brevane_batch2 below).
 *   out_error        may be NULL; otherwise it receives NULL on success and
 *                    on failure the message (caller-owned, brevane_free),
 *                    the same text brevane_last_error() would give; it is
 *                    NULL also when even the message could not be allocated.
 * They return BREVANE_OK or a BREVANE_ERR_* code. They neither read nor
 * change brevane_last_error(). Calls on different threads run at the same
 * time.
 *
 * A probe reports its decoding at least once per second of audio (its
 * share taken from the duration the container states) and can be cancelled
 * at any of those reports.
 *
 * A cancelled enhance leaves no output or temporary file behind, and an
 * existing out_path as it was. A cancelled batch keeps the outputs of the
 * files that were complete and leaves none of the file under way.
 *
 * brevane_batch2 returns BREVANE_OK when at least one file was handed to
 * enhance, even when some failed (their "error" is in the report). When no
 * audio file was found it returns BREVANE_ERR_NOT_FOUND and still hands out
 * the report in *out_json.
 */
BREVANE_API int brevane_probe2(const char *in_path, brevane_progress_fn progress, void *user,
                               char **out_json, char **out_error);
BREVANE_API int brevane_enhance2(const char *in_path, const char *out_path,
                                 const char *options_json, brevane_progress_fn progress, void *user,
                                 char **out_json, char **out_error);
BREVANE_API int brevane_batch2(const char *in_dir, const char *out_dir, const char *options_json,
                               brevane_progress_fn progress, void *user, char **out_json,
                               char **out_error);

/*
 * Writes loudness tags into `count` audio files (paths) without re-encoding
 * them: ReplayGain 2.0 track gain and peak at -18 LUFS (and with album
 * non-zero the album's) into FLAC, Ogg Vorbis, MP3 (ID3v2) and MP4/M4A, R128
 * gains into Opus. The audio packets stay as they are; each file is
 * replaced atomically, its other tags and cover kept. jobs files at once
 * (1..256). Progress, cancel, codes and the caller-owned report as for the
 * functions above; a file that fails is reported in "files" and the call
 * still returns BREVANE_OK. A cancel keeps the files already tagged.
 */
BREVANE_API int brevane_tag(const char *const *paths, int count, int album, int jobs,
                            brevane_progress_fn progress, void *user, char **out_json,
                            char **out_error);

/*
 * Frees text that brevane_probe2, brevane_enhance2, brevane_batch2 or
 * brevane_tag handed out. NULL is allowed and does nothing. Never pass the text of the
 * older functions or of brevane_version / brevane_last_error.
 */
BREVANE_API void brevane_free(void *text);

#ifdef __cplusplus
}
#endif

#endif /* BREVANE_BREVANE_H */
