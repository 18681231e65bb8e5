// Commands as the stand-in client reads them: a line split into its
// arguments as the wrapper splits a task's (blanks separate; a quote groups
// up to its match and is removed), and a program found on PATH. For the
// client's own options and for the job check.
#pragma once

#include <string>
#include <vector>

std::vector<std::string> command_words(const std::string& line);

// The path of program (a name without "/") in a directory of $PATH
// (/usr/bin:/bin when unset), or "" when none holds it.
std::string find_on_path(const std::string& program);
