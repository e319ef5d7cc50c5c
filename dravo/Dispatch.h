#pragma once
// From the process arguments to the exit status: parse, run the command's handler, and report a
// failure as its text on standard error, or as {"error":…} on standard output under "--json".
#include <iosfwd>
#include <string>
#include <vector>

namespace dravo {

// `arguments` without the program name.
int runTool(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

}  // namespace dravo
