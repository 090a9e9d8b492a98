// The command's checks on the paths it is given, before anything runs:
// names it refuses, inputs that cannot be read, outputs it would not replace
// unasked, side files (pictures, reports) that would land on audio; and the
// temporary files that stand in for standard input and output.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace bv::cli {

// Why a name is refused as an input or output of the command ("pipe:" names
// and devices, other than standard input or output written "-", which
// FFmpeg would open as streams), or nothing.
std::optional<std::string> refused_name(const std::string &path, bool output);

// Why an enhance input cannot be read: its OS reason, "is a directory (use
// brevane batch)"; or nothing.
std::optional<std::string> input_problem(const std::string &path);

// Why an output cannot be written or is not to be replaced (it exists and
// force is off; it is the input itself and in_place is off), or nothing.
std::optional<std::string> output_problem(const std::string &out, const std::string &in, bool force,
                                          bool in_place);

// Why a side file (flag names it, e.g. "--plot") may not be written at path:
// an audio extension, or the same file or folder as one of the command's
// inputs, outputs or other side files. Nothing when it may.
std::optional<std::string> side_file_problem(const std::string &flag, const std::string &path,
                                             const std::vector<std::string> &taken);

// Why a side file cannot be written at path, found before any work so that
// the command does not fail at its end: path is a folder, or its folder is
// missing (unless it is made, or holds made: the folder the command itself
// creates first, "" for none), not a folder, or not writable. "cannot
// write PATH: REASON", or nothing.
std::optional<std::string> side_file_unwritable(const std::string &path, const std::string &made);

// True when the two paths name the same file: the same inode when both
// exist, else the same absolute, normalized path.
bool same_file(const std::string &a, const std::string &b);

// A private temporary folder, removed with what it holds when this goes.
class ScratchDir {
public:
  ScratchDir() = default;
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;
  ~ScratchDir();
  // Makes the folder (in $TMPDIR, else /tmp); the reason when it cannot.
  std::optional<std::string> make();
  std::string file(const std::string &name) const { return dir_ + "/" + name; }

private:
  std::string dir_;
};

// Copies everything from the descriptor into a new file at to; the reason
// when it fails, or "cancelled" when stop (called when a signal arrives
// during a wait) says to stop.
std::optional<std::string> copy_stream(int from, const std::string &to, bool (*stop)() = nullptr);
// Reads the whole file at path into text; the OS reason when it cannot.
std::optional<std::string> read_file(const std::string &path, std::string *text);
// Copies the file at from to the descriptor; the reason when it fails.
std::optional<std::string> send_file(const std::string &from, int to);

} // namespace bv::cli
