// Permission sets for tests that need the page to reach commands.
#pragma once

#include "bridge/access_table.hpp"

#include <string>
#include <vector>

namespace mirvo::test {

// Grants each command to every page, from the application's own origin and
// from any other, in every window and web view.
inline AccessTable granting(AccessTable table, const std::vector<std::string>& commands) {
  auto any_page = UrlPattern::parse("*://*:*/*");
  for (const auto& command : commands) {
    table.allowed[command].push_back(ResolvedGrant{AppOrigin{}, {"*"}, {"*"}, std::nullopt});
    table.allowed[command].push_back(ResolvedGrant{ForeignContext{*any_page}, {"*"}, {"*"}, std::nullopt});
  }
  return table;
}

}  // namespace mirvo::test
