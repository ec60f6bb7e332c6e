#pragma once
// Starting programs without a shell: the argument list goes to the kernel as
// it is, so no text in it is ever interpreted.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/common/result.hpp"

namespace station::platform {

// Starts `program` in a new session (it outlives this process and gets no
// signal of ours), with `args` after the program name and no descriptor of
// ours beyond standard input, output and error. Answers its pid.
Result<pid_t> spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

// Marks every descriptor above standard error close-on-exec, so a program
// that replaces this one inherits none of them.
Status<> mark_descriptors_close_on_exec();

// Replaces this process with `program`; `argv` includes the program name.
// Returns only on failure.
Status<> exec_replacing(const std::filesystem::path& program, const std::vector<std::string>& argv);

// The running program: its executable and its argument list as started.
std::filesystem::path own_executable();
std::vector<std::string> own_argv();

}  // namespace station::platform
