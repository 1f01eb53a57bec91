/*
 * Turns proxy settings into a ProxyChoice. ChooseProxy decides by usage and reads the lists only
 * for an override: ChooseProxyEntry picks the proxy, then BypassHosts rewrites the exceptions,
 * both cutting their list with Split.
 */
#include "service/proxy_choice.h"

#include <vector>

namespace {

// The parts are views into `text`, whose buffer must outlive them; runs of separators give no
// empty parts.
std::vector<std::string_view> Split(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> parts;
  while (!text.empty()) {
    const size_t start = text.find_first_not_of(separators);
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    const size_t end = text.find_first_of(separators);
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end);
  }
  return parts;
}

// An entry for the scheme wins wherever it stands, else the first unnamed one: "b:2 http=a:1"
// gives a:1 for http and b:2 for https.
std::string ChooseProxyEntry(std::string_view url_scheme, std::string_view proxy_list) {
  std::string_view unnamed;
  for (std::string_view entry : Split(proxy_list, " \t;")) {
    const size_t equals = entry.find('=');
    if (equals == std::string_view::npos) {
      if (unnamed.empty()) unnamed = entry;
    } else if (entry.substr(0, equals) == url_scheme) {
      return std::string(entry.substr(equals + 1));
    }
  }
  return std::string(unnamed);
}

std::string BypassHosts(std::string_view bypass_list) {
  std::string hosts;
  const auto add = [&hosts](std::string_view host) {
    if (!hosts.empty()) hosts += ',';
    hosts += host;
  };
  for (std::string_view entry : Split(bypass_list, " \t;,")) {
    if (entry == "<local>") {
      add("localhost");
      add("127.0.0.1");
      add("::1");
    } else if (entry == "*") {
      add("*");
    } else if (entry.starts_with("*.")) {
      // A domain in the no_proxy list already covers every name under it.
      if (entry.find('*', 1) == std::string_view::npos) add(entry.substr(2));
    } else if (entry.find('*') == std::string_view::npos) {
      add(entry);
    }
  }
  return hosts;
}

}  // namespace

ProxyChoice ChooseProxy(BG_JOB_PROXY_USAGE usage, std::string_view url_scheme,
                        std::string_view proxy_list, std::string_view bypass_list) {
  ProxyChoice choice;
  switch (usage) {
    case BG_JOB_PROXY_USAGE_NO_PROXY:
      choice.source = ProxyChoice::Source::kNone;
      return choice;
    case BG_JOB_PROXY_USAGE_OVERRIDE:
      choice.proxy = ChooseProxyEntry(url_scheme, proxy_list);
      // No entry fits, as with "ftp=c:3" for http: the result is that of NO_PROXY, and the bypass
      // list goes unread.
      if (choice.proxy.empty()) {
        choice.source = ProxyChoice::Source::kNone;
        return choice;
      }
      choice.source = ProxyChoice::Source::kExplicit;
      choice.no_proxy = BypassHosts(bypass_list);
      return choice;
    // These usages keep the defaults of ProxyChoice and ignore both lists.
    case BG_JOB_PROXY_USAGE_PRECONFIG:
    case BG_JOB_PROXY_USAGE_AUTODETECT:
      break;
  }
  return choice;
}
