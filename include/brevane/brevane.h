/*
 * brevane: measure, clean up and master recordings of speech and music.
 *
 * The library exports five functions. Text arguments are NUL-terminated byte
 * strings; paths are handed to the file system as they are, and the options
 * document is UTF-8 JSON. Operations return 0 on success and -1 on failure;
 * after a failure brevane_last_error() says why.
 *
 * Returned text is owned by the library: the caller never frees it. A report
 * stays valid until the next call of brevane_probe, brevane_enhance or
 * brevane_batch; copy it to keep it longer.
 *
 * Any thread may call. The three operations are serialized inside the
 * library: a call made while another runs waits for it. The error text and
 * the report are shared by all threads, so a host calling from several
 * threads keeps its own lock around each call and the copying of what it
 * returned. The library leaves FFmpeg's log level alone and sends FFmpeg's
 * messages that it does not read itself to FFmpeg's default handler.
 */
#ifndef BREVANE_BREVANE_H
#define BREVANE_BREVANE_H

#ifdef __cplusplus
extern "C" {
#endif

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
 * Returns 0 when at least one file was handed to enhance (even if it
 * failed). Returns -1 with the error text set otherwise; when no audio file
 * was found the report is still stored in *out_json.
 */
BREVANE_API int brevane_batch(const char *in_dir, const char *out_dir, const char *options_json,
                              const char **out_json);

#ifdef __cplusplus
}
#endif

#endif /* BREVANE_BREVANE_H */
