// The entry point every page call reaches, whichever transport brought it.
#pragma once

#include "bridge/call.hpp"

#include <string>

namespace mirvo {

class AppContext;

inline constexpr std::string_view kFetchCommand = "plugin:__SHELL_CHANNEL__|fetch";

// Checks the call's key, asks the permission gate, finds the command and runs
// it. The responder is used exactly once, except for a call with a wrong
// invoke key, which is dropped without reply.
void route_call(AppContext& ctx, const std::string& webview_label, PageCall call, Responder responder);

}  // namespace mirvo
