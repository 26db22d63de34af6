// Built-in files under addresses that change with their content, so the
// browser may keep them without asking again. A page names its files with
// "?v=<digest>" and carries an import map that does the same for the
// modules' own imports; the page itself is checked on every load.
#pragma once

#include <string>
#include <string_view>

namespace quorva {

// `html` with every quoted address of a built-in file ("/style.css",
// "/app.js?v=old") turned into its versioned form, and with an import
// map of all built-in modules before the first module link or script.
std::string versionedPage(std::string_view html);

// The digest a versioned address of the built-in file `name` carries.
std::string_view assetDigest(std::string_view name);

}  // namespace quorva
