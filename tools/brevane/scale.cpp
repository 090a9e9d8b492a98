/*
 * Turns batch results and plans into JSON for one shard, joins shard reports into one batch
 * report, and writes text to a file by replacement. A rank is a position in the sorted listing,
 * and shard k of n holds the ranks that leave remainder k when divided by n. Each report carries
 * the listing, its digest and the directory order, so read_shard can check it against itself
 * before merge_reports compares the reports with each other. Damage in a report travels as an
 * exception from the readers to merge_reports, which turns it into an error text.
 */
#include "scale.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <yyjson.h>

#include "core/json_text.h"
#include "core/report_json.h"

namespace bv::cli {

namespace {

using bv::SkippedFile;

struct MutDocDeleter {
  void operator()(yyjson_mut_doc *d) const { yyjson_mut_doc_free(d); }
};
struct DocDeleter {
  void operator()(yyjson_doc *d) const { yyjson_doc_free(d); }
};
using MutDoc = std::unique_ptr<yyjson_mut_doc, MutDocDeleter>;
using Doc = std::unique_ptr<yyjson_doc, DocDeleter>;

// Names and paths are bytes; they are carried as they are.
constexpr yyjson_read_flag kRead = YYJSON_READ_ALLOW_INVALID_UNICODE;
// Without this flag the writer fails on a string that is not valid UTF-8, and one such file name
// would cost the whole report.
constexpr yyjson_write_flag kWrite = YYJSON_WRITE_ALLOW_INVALID_UNICODE;

// Returns nothing when yyjson cannot write the document. Otherwise the text is copied and yyjson's
// buffer, which came from malloc, is freed here.
std::optional<std::string> write(yyjson_mut_doc *d) {
  std::size_t len = 0;
  char *text = yyjson_mut_write(d, kWrite, &len);
  if (!text)
    return std::nullopt;
  std::string out(text, len);
  std::free(text);
  return out;
}

// The value is copied into the document, so s may be a temporary. The key is only pointed to and
// must outlive the document, as the string literals passed here do.
void add_str(yyjson_mut_doc *d, yyjson_mut_val *obj, const char *key, const std::string &s) {
  yyjson_mut_obj_add_strncpy(d, obj, key, s.data(), s.size());
}

yyjson_mut_val *int_array(yyjson_mut_doc *d, const std::vector<int> &v) {
  yyjson_mut_val *arr = yyjson_mut_arr(d);
  for (int x : v)
    yyjson_mut_arr_add_int(d, arr, x);
  return arr;
}

// The keys a shard report and a plan share.
void add_shard_keys(yyjson_mut_doc *d, yyjson_mut_val *root, const ShardOf &of,
                    const std::vector<int> &order, const std::string &digest,
                    const std::vector<int> &skipped_ranks) {
  yyjson_mut_obj_add_int(d, root, "shard", of.shard);
  yyjson_mut_obj_add_int(d, root, "shards", of.shards);
  add_str(d, root, "in_dir", of.in_dir);
  add_str(d, root, "out_dir", of.out_dir);
  // The key is written as null rather than left out, because read_shard requires it to be present.
  if (of.options)
    add_str(d, root, "options", *of.options);
  else
    yyjson_mut_obj_add_null(d, root, "options");
  // The count comes from the order list, and read_shard later holds both the order and the listing
  // to it.
  yyjson_mut_obj_add_int(d, root, "names", static_cast<int64_t>(order.size()));
  add_str(d, root, "names_digest", digest);
  yyjson_mut_obj_add_val(d, root, "order", int_array(d, order));
  yyjson_mut_obj_add_val(d, root, "skipped_ranks", int_array(d, skipped_ranks));
}

// The sorted names ("listing"), and the skipped names with their reasons
// when there are any and the report does not hold them already.
void add_listing(yyjson_mut_doc *d, yyjson_mut_val *root, const std::vector<std::string> &names,
                 const std::vector<SkippedFile> &skipped) {
  yyjson_mut_val *listing = yyjson_mut_arr(d);
  for (const std::string &name : names)
    yyjson_mut_arr_add_strncpy(d, listing, name.data(), name.size());
  yyjson_mut_obj_add_val(d, root, "listing", listing);
  // read_shard accepts a report without "skipped_files" only when its "skipped_ranks" is empty
  // too.
  if (skipped.empty())
    return;
  yyjson_mut_val *arr = yyjson_mut_arr(d);
  for (const SkippedFile &f : skipped) {
    yyjson_mut_val *entry = yyjson_mut_obj(d);
    add_str(d, entry, "name", f.name);
    add_str(d, entry, "reason", f.reason);
    yyjson_mut_arr_append(arr, entry);
  }
  yyjson_mut_obj_add_val(d, root, "skipped_files", arr);
}

// Thrown by the readers below: what is wrong with the report.
struct Damaged {
  std::string what;
};

// An explicit null counts as present here; only an absent key throws. Callers that allow null test
// for it themselves.
yyjson_val *member(yyjson_val *obj, const char *key) {
  yyjson_val *v = yyjson_obj_get(obj, key);
  if (!v)
    throw Damaged{std::string("no \"") + key + "\""};
  return v;
}

std::string str_of(yyjson_val *obj, const char *key) {
  yyjson_val *v = member(obj, key);
  if (!yyjson_is_str(v))
    throw Damaged{std::string("\"") + key + "\" is not a text"};
  return std::string(yyjson_get_str(v), yyjson_get_len(v));
}

// Both bounds are inclusive. A number written with a fraction, such as 3.0, is refused, since
// yyjson reads it as a real.
int64_t int_of(yyjson_val *obj, const char *key, int64_t lo, int64_t hi) {
  yyjson_val *v = member(obj, key);
  if (!yyjson_is_int(v) || yyjson_get_sint(v) < lo || yyjson_get_sint(v) > hi)
    throw Damaged{std::string("\"") + key + "\" is not a whole number from " + std::to_string(lo) +
                  " to " + std::to_string(hi)};
  return yyjson_get_sint(v);
}

// A figure as the library writes it: a number, or null for one that is
// not finite.
double figure_of(yyjson_val *obj, const char *key) {
  yyjson_val *v = member(obj, key);
  if (yyjson_is_null(v))
    return NAN;
  if (!yyjson_is_num(v))
    throw Damaged{std::string("\"") + key + "\" is not a number"};
  return yyjson_get_num(v);
}

// Here limit is exclusive, unlike the upper bound of int_of. With a limit of 0 only an empty list
// passes.
std::vector<int> ints_of(yyjson_val *obj, const char *key, int limit) {
  yyjson_val *v = member(obj, key);
  if (!yyjson_is_arr(v))
    throw Damaged{std::string("\"") + key + "\" is not a list"};
  std::vector<int> out;
  yyjson_arr_iter it = yyjson_arr_iter_with(v);
  while (yyjson_val *x = yyjson_arr_iter_next(&it)) {
    // The results are later used as indexes into the listing and the order without another bounds
    // check, so the range has to be enforced here.
    if (!yyjson_is_int(x) || yyjson_get_sint(x) < 0 || yyjson_get_sint(x) >= limit)
      throw Damaged{std::string("\"") + key + "\" holds something not a position from 0 to " +
                    std::to_string(limit - 1)};
    out.push_back(static_cast<int>(yyjson_get_sint(x)));
  }
  return out;
}

std::string quoted(const std::string &s) { return "'" + s + "'"; }

// One shard report, read and checked against itself.
struct Shard {
  // The path the report was given under, kept for the messages of merge_reports.
  std::string file;
  ShardOf of;
  int names = 0;
  std::string digest;
  std::vector<int> order;
  std::vector<std::pair<int, core::BatchEntry>> entries; // (rank, entry)
  int skipped = 0;
  std::vector<std::pair<int, SkippedFile>> skipped_files; // (rank, name and reason)
  std::vector<std::string> warnings;
  std::optional<core::AlbumFigures> album; // album mode (one shard only)
  std::string naming;                      // how the outputs were named, when not as usual
};

// FNV-1a over the sorted names, each closed by a zero byte, as the batch
// computes its names digest.
std::string digest_of(const std::vector<std::string> &names) {
  // These are the 64-bit FNV-1a starting value and, below, its prime. Changing either makes every
  // existing report fail its digest check.
  uint64_t h = 14695981039346656037ull;
  for (const std::string &name : names) {
    for (char c : name) {
      // The cast matters where char is signed: a byte from 0x80 up would otherwise be
      // sign-extended and flip the upper bits of the hash.
      h ^= static_cast<unsigned char>(c);
      h *= 1099511628211ull;
    }
    // Xor with zero changes nothing, so only the multiplication is left. It marks where a name
    // ends, so "ab", "c" and "a", "bc" are hashed as different input.
    h *= 1099511628211ull; // the zero byte
  }
  // Sixteen hex digits and the closing zero. Leading zeros are kept, so digests can be compared as
  // plain text.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// A name as the library's reports write it: valid UTF-8, each byte that is
// not part of a well-formed sequence U+FFFD.
std::string as_reported(const std::string &name) {
  // The name goes through core::append_text into a throwaway array and is read back, which spares
  // this code its own copy of the replacement rule. The result is copied before the document is
  // freed.
  MutDoc m(yyjson_mut_doc_new(nullptr));
  yyjson_mut_val *arr = m ? yyjson_mut_arr(m.get()) : nullptr;
  if (!arr)
    throw Damaged{"out of memory"};
  core::append_text(m.get(), arr, name);
  yyjson_mut_val *v = yyjson_mut_arr_get_first(arr);
  if (!v)
    throw Damaged{"out of memory"};
  return std::string(yyjson_mut_get_str(v), yyjson_mut_get_len(v));
}

// True when an entry's name (as the report wrote it) is the listing's name
// (the bytes of the directory).
bool same_name(const std::string &reported, const std::string &listed) {
  // The direct comparison comes first, so a name that was written unchanged needs no throwaway
  // document.
  return reported == listed || reported == as_reported(listed);
}

std::vector<std::string> texts_of(yyjson_val *obj, const char *key) {
  yyjson_val *v = member(obj, key);
  if (!yyjson_is_arr(v))
    throw Damaged{std::string("\"") + key + "\" is not a list"};
  std::vector<std::string> out;
  yyjson_arr_iter it = yyjson_arr_iter_with(v);
  while (yyjson_val *x = yyjson_arr_iter_next(&it)) {
    if (!yyjson_is_str(x))
      throw Damaged{std::string("\"") + key + "\" holds something not a text"};
    out.emplace_back(yyjson_get_str(x), yyjson_get_len(x));
  }
  return out;
}

// Throws Damaged at the first check that fails. The order of reading matters: the shard count
// bounds the shard number, the name count bounds every rank, and the listing must match its digest
// before entries are compared with it.
Shard read_shard(const std::string &file, const std::string &text) {
  Shard s;
  s.file = file;
  yyjson_read_err err;
  // The const_cast does not lead to a write: yyjson changes its input only under the in-situ flag,
  // which kRead does not set.
  Doc doc(yyjson_read_opts(const_cast<char *>(text.data()), text.size(), kRead, nullptr, &err));
  if (!doc)
    throw Damaged{std::string("not JSON (") + err.msg + " at byte " + std::to_string(err.pos) +
                  ")"};
  yyjson_val *root = yyjson_doc_get_root(doc.get());
  if (!yyjson_is_obj(root))
    throw Damaged{"not a JSON object"};
  // This must be at least 1, since take_rank divides by it.
  s.of.shards = static_cast<int>(int_of(root, "shards", 1, 100000));
  s.of.shard = static_cast<int>(int_of(root, "shard", 0, s.of.shards - 1));
  s.of.in_dir = str_of(root, "in_dir");
  s.of.out_dir = str_of(root, "out_dir");
  if (yyjson_val *o = member(root, "options"); !yyjson_is_null(o))
    s.of.options = str_of(root, "options");
  // Both settings are folded into one text that merge_reports compares and shows. A suffix of _n
  // with format flac gives --suffix '_n' --format flac; a report with neither key leaves the text
  // empty.
  if (yyjson_obj_get(root, "suffix"))
    s.naming += "--suffix " + quoted(str_of(root, "suffix"));
  if (yyjson_obj_get(root, "format"))
    s.naming += std::string(s.naming.empty() ? "" : " ") + "--format " + str_of(root, "format");
  s.names = static_cast<int>(int_of(root, "names", 0, INT32_MAX));
  s.digest = str_of(root, "names_digest");
  s.order = ints_of(root, "order", s.names);
  // ints_of already keeps the values within 0 to names - 1, so the right length without repeats
  // makes this a permutation. For 3 names, 2,0,0 has the right length but only two distinct values
  // and is refused.
  if (static_cast<int>(s.order.size()) != s.names ||
      static_cast<int>(std::set<int>(s.order.begin(), s.order.end()).size()) != s.names)
    throw Damaged{"\"order\" is not an order of the " + std::to_string(s.names) + " names"};

  // Every position of the shard's share of the listing, exactly once.
  std::set<int> seen;
  // Called for skipped names and for entries alike, so a rank found in both lists is refused as a
  // repeat. With 3 shards, shard 1 may hold 1, 4 and 7, but not 5, as 5 % 3 is 2.
  auto take_rank = [&](int rank) {
    if (rank % s.of.shards != s.of.shard)
      throw Damaged{"position " + std::to_string(rank) + " is not shard " +
                    std::to_string(s.of.shard) + "'s"};
    if (!seen.insert(rank).second)
      throw Damaged{"position " + std::to_string(rank) + " given twice"};
  };
  // The sorted names the shard was chosen from: every entry must be the
  // name at its position, and the names must give the digest.
  const std::vector<std::string> listing = texts_of(root, "listing");
  // Once this holds, any valid rank can index the listing.
  if (static_cast<int>(listing.size()) != s.names || digest_of(listing) != s.digest)
    throw Damaged{"\"listing\" does not give its names digest"};
  const std::vector<int> skipped_ranks = ints_of(root, "skipped_ranks", s.names);
  for (int rank : skipped_ranks)
    take_rank(rank);
  s.skipped = static_cast<int>(skipped_ranks.size());
  if (yyjson_val *sf = yyjson_obj_get(root, "skipped_files")) {
    // The two lists run in parallel, entry i naming the file at skipped_ranks[i]. Equal sizes keep
    // the index below in range.
    if (!yyjson_is_arr(sf) || yyjson_arr_size(sf) != skipped_ranks.size())
      throw Damaged{"\"skipped_files\" does not list its skipped names"};
    std::size_t i = 0;
    yyjson_arr_iter sit = yyjson_arr_iter_with(sf);
    while (yyjson_val *x = yyjson_arr_iter_next(&sit)) {
      if (!yyjson_is_obj(x))
        throw Damaged{"an entry of \"skipped_files\" is not an object"};
      SkippedFile f{str_of(x, "name"), str_of(x, "reason")};
      const int rank = skipped_ranks[i++];
      if (!same_name(f.name, listing[static_cast<std::size_t>(rank)]))
        throw Damaged{"skipped name '" + f.name + "' is not the name at position " +
                      std::to_string(rank)};
      s.skipped_files.emplace_back(rank, std::move(f));
    }
  } else if (!skipped_ranks.empty()) {
    throw Damaged{"no \"skipped_files\""};
  }
  if (yyjson_obj_get(root, "warnings"))
    s.warnings = texts_of(root, "warnings");

  yyjson_val *files = member(root, "files");
  if (!yyjson_is_arr(files))
    throw Damaged{"\"files\" is not a list"};
  int processed = 0, failed = 0;
  int64_t total_bytes = 0;
  yyjson_arr_iter it = yyjson_arr_iter_with(files);
  while (yyjson_val *f = yyjson_arr_iter_next(&it)) {
    if (!yyjson_is_obj(f))
      throw Damaged{"an entry of \"files\" is not an object"};
    core::BatchEntry e;
    e.in = str_of(f, "in");
    // With no names the allowed range is 0 to -1, so any entry is refused before the listing is
    // indexed.
    e.rank = static_cast<int>(int_of(f, "rank", 0, s.names - 1));
    take_rank(e.rank);
    if (!same_name(e.in, listing[static_cast<std::size_t>(e.rank)]))
      throw Damaged{"entry '" + e.in + "' is not the name at position " + std::to_string(e.rank) +
                    " of its listing"};
    // The presence of "out" decides the outcome: with it the entry counts as processed, without it
    // the entry must have an "error" and counts as failed.
    if (yyjson_obj_get(f, "out")) {
      e.ok = true;
      e.out = str_of(f, "out");
      // A size of -1 is let through, but is left out of the byte total below.
      e.size_bytes = int_of(f, "size_bytes", -1, INT64_MAX);
      // The four figures come together or not at all (a kept output
      // that could not be measured again).
      if (yyjson_obj_get(f, "before_lufs"))
        e.figures = core::FileFigures{figure_of(f, "before_lufs"), figure_of(f, "after_lufs"),
                                      figure_of(f, "before_peak"), figure_of(f, "after_peak")};
      // An absent key reads as false, because yyjson_is_true accepts null.
      e.gain_limited = yyjson_is_true(yyjson_obj_get(f, "gain_limited"));
      ++processed;
      if (e.size_bytes >= 0)
        total_bytes += e.size_bytes;
    } else {
      e.error = str_of(f, "error");
      ++failed;
    }
    s.entries.emplace_back(e.rank, std::move(e));
  }
  // Counts the ranks this shard should hold: for 8 names, shard 1 of 3 has 1, 4 and 7, so 3. As
  // take_rank refused foreign and repeated ranks, an equal count means that none is missing.
  std::size_t share = 0;
  for (int r = s.of.shard; r < s.names; r += s.of.shards)
    ++share;
  if (seen.size() != share)
    throw Damaged{"holds " + std::to_string(seen.size()) + " of the shard's " +
                  std::to_string(share) + " names"};
  // The totals are recounted from the entries, so a report whose list and totals disagree is
  // refused.
  if (int_of(root, "processed", 0, INT32_MAX) != processed ||
      int_of(root, "failed", 0, INT32_MAX) != failed ||
      int_of(root, "skipped", 0, INT32_MAX) != s.skipped)
    throw Damaged{"its totals do not count its entries"};
  if (yyjson_val *a = yyjson_obj_get(root, "album")) {
    if (!yyjson_is_obj(a))
      throw Damaged{"\"album\" is not an object"};
    s.album = core::AlbumFigures{figure_of(a, "loudness_lufs"), figure_of(a, "true_peak_db"),
                                 figure_of(a, "gain_db")};
    // This figure is optional, unlike the three above, whose absence throws.
    if (yyjson_obj_get(a, "after_lufs"))
      s.album->after_lufs = figure_of(a, "after_lufs");
    s.album->limited = yyjson_is_true(yyjson_obj_get(a, "limited"));
  }
  yyjson_val *mb = member(root, "total_mb");
  // The sum is compared with a tolerance because the figure went through decimal text. It is
  // relative above 1 and absolute below: 3145728 bytes give 3.0, and the report may differ from
  // that by 3e-9.
  const double want = static_cast<double>(total_bytes) / 1048576.0;
  if (!yyjson_is_num(mb) || std::fabs(yyjson_get_num(mb) - want) > 1e-9 * std::max(1.0, want))
    throw Damaged{"\"total_mb\" is not the sum of its sizes"};
  return s;
}

} // namespace

// Goes through the library's own JSON text, parsed back into a document that can be changed, so
// the common keys are written in one place only. Returns nothing if any step fails.
std::optional<std::string> shard_report_json(const core::BatchReport &report, const ShardOf &of) {
  // The plain report as the library writes it, with the shard's keys added.
  std::optional<std::string> plain = core::to_json(report);
  if (!plain)
    return std::nullopt;
  Doc doc(yyjson_read_opts(plain->data(), plain->size(), kRead, nullptr, nullptr));
  if (!doc)
    return std::nullopt;
  MutDoc m(yyjson_doc_mut_copy(doc.get(), nullptr));
  if (!m)
    return std::nullopt;
  yyjson_mut_doc *d = m.get();
  yyjson_mut_val *root = yyjson_mut_doc_get_root(d);
  yyjson_mut_val *files = yyjson_mut_obj_get(root, "files");
  // The loop below pairs the JSON entries with report.files by index, so a differing count has to
  // stop it here.
  if (yyjson_mut_arr_size(files) != report.files.size())
    return std::nullopt;
  std::size_t i = 0;
  yyjson_mut_arr_iter it = yyjson_mut_arr_iter_with(files);
  while (yyjson_mut_val *entry = yyjson_mut_arr_iter_next(&it)) {
    const core::BatchEntry &e = report.files[i++];
    yyjson_mut_obj_add_int(d, entry, "rank", e.rank);
    // Written only when true. read_shard passes over this key.
    if (e.resumed)
      yyjson_mut_obj_add_true(d, entry, "resumed");
  }
  add_shard_keys(d, root, of, report.order, report.names_digest, report.skipped_ranks);
  // The output naming, only where the command changed it, so that the
  // reports of the usual batch keep their keys.
  if (!report.suffix.empty())
    add_str(d, root, "suffix", report.suffix);
  if (!report.format.empty())
    add_str(d, root, "format", report.format);
  // No skipped names are handed over, so a "skipped_files" list can come only from core::to_json.
  // read_shard needs one whenever "skipped_ranks" is not empty.
  add_listing(d, root, report.names, {});
  return write(d);
}

// Builds the document from nothing, since a plan has no library report to start from. It shares
// the shard keys with a report but has no totals, so read_shard does not accept a plan as a
// report.
std::optional<std::string> plan_json(const core::BatchPlan &plan, const ShardOf &of) {
  MutDoc m(yyjson_mut_doc_new(nullptr));
  if (!m)
    return std::nullopt;
  yyjson_mut_doc *d = m.get();
  yyjson_mut_val *root = yyjson_mut_obj(d);
  // A document without a root cannot be written, and write() would return nothing.
  yyjson_mut_doc_set_root(d, root);
  yyjson_mut_val *files = yyjson_mut_arr(d);
  for (const core::BatchPlanEntry &e : plan.files) {
    yyjson_mut_val *entry = yyjson_mut_obj(d);
    add_str(d, entry, "in", e.in);
    yyjson_mut_obj_add_int(d, entry, "rank", e.rank);
    add_str(d, entry, "in_path", e.in_path);
    add_str(d, entry, "out", e.out);
    add_str(d, entry, "out_path", e.out_path);
    if (!e.error.empty())
      add_str(d, entry, "error", e.error);
    if (e.resumed)
      yyjson_mut_obj_add_true(d, entry, "resumed");
    yyjson_mut_arr_append(files, entry);
  }
  yyjson_mut_obj_add_val(d, root, "files", files);
  add_shard_keys(d, root, of, plan.order, plan.names_digest, plan.skipped_ranks);
  add_listing(d, root, plan.names, plan.skipped_files);
  return write(d);
}

// On failure error is set and names the reports concerned; the report itself is filled in only
// after every check has passed. The reports may be given in any order.
MergeResult merge_reports(const std::vector<std::pair<std::string, std::string>> &reports) {
  MergeResult out;
  std::vector<Shard> shards;
  for (const auto &[file, text] : reports) {
    try {
      shards.push_back(read_shard(file, text));
    } catch (const Damaged &d) {
      // One damaged report ends the merge, as its share of the names would be missing from the
      // result.
      out.error = file + ": not a whole shard report: " + d.what;
      return out;
    }
  }
  if (shards.empty()) {
    out.error = "no shard reports";
    return out;
  }
  const Shard &first = shards.front();
  // The map and first point into shards, so that vector must not grow or be reordered from here
  // on.
  std::map<int, const Shard *> by_shard;
  for (const Shard &s : shards) {
    // Only records the message; the return follows after the chain. The else-if order means that
    // the first difference found is the one reported. The first report is also compared with
    // itself, which finds nothing.
    auto differ = [&](const std::string &what, const std::string &a, const std::string &b) {
      out.error = s.file + " and " + first.file + " are reports of different " + what + " (" + a +
                  ", " + b + ")";
    };
    if (s.of.shards != first.of.shards)
      differ("shard counts", std::to_string(s.of.shards), std::to_string(first.of.shards));
    else if (s.of.in_dir != first.of.in_dir)
      differ("input directories", quoted(s.of.in_dir), quoted(first.of.in_dir));
    else if (s.of.out_dir != first.of.out_dir)
      differ("output directories", quoted(s.of.out_dir), quoted(first.of.out_dir));
    else if (s.of.options != first.of.options)
      differ("options", s.of.options ? quoted(*s.of.options) : "none",
             first.of.options ? quoted(*first.of.options) : "none");
    else if (s.naming != first.naming)
      differ("output names", s.naming.empty() ? "as usual" : s.naming,
             first.naming.empty() ? "as usual" : first.naming);
    else if (s.names != first.names || s.digest != first.digest)
      differ("directory contents", std::to_string(s.names) + " names",
             std::to_string(first.names) + " names");
    if (!out.error.empty())
      return out;
    // emplace leaves an existing entry alone, so on a repeat the iterator leads to the earlier
    // report and both files can be named.
    auto [it, fresh] = by_shard.emplace(s.of.shard, &s);
    if (!fresh) {
      out.error = "shard " + std::to_string(s.of.shard) + " of " + std::to_string(s.of.shards) +
                  " given twice: " + it->second->file + " and " + s.file;
      return out;
    }
  }
  // read_shard keeps shard numbers below the shard count and repeats were refused above, so with
  // no gap here the shards together cover each name exactly once.
  for (int k = 0; k < first.of.shards; ++k)
    if (!by_shard.count(k)) {
      out.error =
          "shard " + std::to_string(k) + " of " + std::to_string(first.of.shards) + " is missing";
      return out;
    }

  // The directory order shard 0 saw; every machine sorts the names alike.
  const std::vector<int> &order = by_shard.at(0)->order;
  // Each entry is paired with its directory position, order[rank]. With an order of 2,0,1 the
  // entries of ranks 0, 1 and 2 go to positions 2, 0 and 1, so the merged list runs rank 1, 2, 0.
  std::vector<std::pair<int, core::BatchEntry>> all;
  core::BatchReport &r = out.report.emplace();
  int64_t total_bytes = 0;
  for (const Shard &s : shards) {
    r.skipped += s.skipped;
    for (const auto &[rank, e] : s.entries) {
      // The rank is in range for shard 0's order, because all reports were found to have the same
      // number of names.
      all.emplace_back(order[static_cast<std::size_t>(rank)], e);
      if (e.ok) {
        ++r.processed;
        if (e.size_bytes >= 0)
          total_bytes += e.size_bytes;
      } else {
        ++r.failed;
      }
    }
  }
  // The positions are all different, as the order is a permutation and no rank repeats, so an
  // unstable sort still gives one fixed result.
  std::sort(all.begin(), all.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
  std::vector<std::pair<int, SkippedFile>> skipped;
  for (const Shard &s : shards)
    skipped.insert(skipped.end(), s.skipped_files.begin(), s.skipped_files.end());
  // Skipped names are sorted by rank itself, so they come out in listing order and not in
  // directory order like the entries.
  std::sort(skipped.begin(), skipped.end(),
            [](const auto &a, const auto &b) { return a.first < b.first; });
  for (auto &[rank, f] : skipped)
    r.skipped_files.push_back(std::move(f));
  r.warnings = first.warnings;
  for (auto &[pos, e] : all)
    r.files.push_back(std::move(e));
  // Recomputed from the byte sizes, so the rounding of each shard's own figure does not add up.
  // Sizes of -1 are not in it.
  r.total_mb = static_cast<double>(total_bytes) / 1048576.0;
  // Album mode runs as one shard only, whose album figures are the batch's.
  if (first.of.shards == 1)
    r.album = first.album;
  out.in_dir = first.of.in_dir;
  // As in the batch, only a listing without any audio file is "no audio
  // files": a file kept because its output exists was accepted all the same.
  const bool any_accepted =
      !r.files.empty() || std::any_of(r.skipped_files.begin(), r.skipped_files.end(),
                                      [](const SkippedFile &f) { return f.reason == "exists"; });
  // This goes into the report's error and not into out.error: the merge itself succeeded, and the
  // report is still returned.
  if (!any_accepted)
    r.error = Error{"no audio files found in " + first.of.in_dir};
  return out;
}

// Writes a temporary file and renames it over path, so a reader finds either the old content or
// the whole new one. Returns nothing on success and the message on failure.
std::optional<std::string> write_atomically(const std::string &path, const std::string &text) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // The temporary file sits in the target's directory because rename cannot cross file systems.
  // For out/report.json it is out/.report.json.XXXXXX; for a path without a slash it has no
  // directory part.
  std::string temp = (slash == std::string::npos ? "" : dir) + "." + base + ".XXXXXX";
  // mkstemp replaces the X characters in place, so from here on temp holds the name of the real
  // file.
  const int fd = mkstemp(temp.data());
  if (fd < 0)
    return "cannot write " + path + ": " + std::strerror(errno);
  // The first step that fails names the reason; a write that takes no
  // bytes without saying why is a full disk.
  int error = fchmod(fd, 0644) == 0 ? 0 : errno;
  for (std::size_t done = 0; error == 0 && done < text.size();) {
    // A write may take only part of the bytes, so the loop goes on from done until everything is
    // out.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      error = n < 0 ? errno : ENOSPC;
    else
      done += static_cast<std::size_t>(n);
  }
  // The data has to reach the disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  if (error == 0 && fsync(fd) != 0)
    error = errno;
  // The descriptor is closed even after an earlier failure, but a close error is kept only if it
  // is the first.
  if (close(fd) != 0 && error == 0)
    error = errno;
  // The rename is not tried after an error, so the old file at path stays as it was.
  if (error == 0 && rename(temp.c_str(), path.c_str()) == 0)
    return std::nullopt;
  // The reason is taken before unlink, which may change errno. If error is still 0, it was the
  // rename that failed and errno holds its cause.
  const std::string why = std::strerror(error != 0 ? error : errno);
  unlink(temp.c_str());
  return "cannot write " + path + ": " + why;
}

} // namespace bv::cli
