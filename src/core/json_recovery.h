// What can still be read from a cut or damaged JSON file of ours: each
// whole object at the first level inside the outer array, in order. Our
// files hold flat records (no objects within them), which is what makes a
// record that lost its end easy to tell from a whole one.
#pragma once

#include <string_view>
#include <vector>

namespace quorva {

// The text of every brace-delimited object at depth one, braces in strings
// not counted; whether each reads as JSON is for the caller to find out.
std::vector<std::string_view> wholeObjects(std::string_view text);

}  // namespace quorva
