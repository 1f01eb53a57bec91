// Which proxy one HTTP request goes through, from a job's proxy settings.
#pragma once

#include <string>
#include <string_view>

#include "platform/bits.h"

struct ProxyChoice {
  enum class Source {
    kEnvironment,  // the usual variables: http_proxy, https_proxy, all_proxy, no_proxy
    kNone,         // straight to the server, whatever the environment says
    kExplicit,     // `proxy`, bypassed for the hosts in `no_proxy`
  };
  Source source = Source::kEnvironment;
  std::string proxy;     // "host:port", or with a scheme: "http://host:port"
  std::string no_proxy;  // comma-separated host names and addresses, as the no_proxy variable
};

// `url_scheme` is the request's scheme in lower case. `proxy_list` holds entries separated by
// blanks or semicolons, each "[scheme=][scheme://]host[:port]"; an entry named for the scheme
// wins over one without a name, and a list that names only other schemes means no proxy.
// `bypass_list` holds host names separated by blanks, semicolons or commas; "<local>" stands
// for this machine's own names, "*.example.org" for every name under example.org, and
// patterns that cannot be expressed otherwise are left out (those hosts use the proxy).
ProxyChoice ChooseProxy(BG_JOB_PROXY_USAGE usage, std::string_view url_scheme,
                        std::string_view proxy_list, std::string_view bypass_list);

// The proxy a request for `host` (as libcurl has it: an international name in its ASCII
// form) with `url_scheme` goes through under `choice`, as configured ("host:port", maybe with
// a scheme and credentials); empty when it goes straight to the server. It decides as libcurl
// does: the no_proxy list first (a "*" list, host names matching a name and the names under
// it, addresses matching an address or a CIDR block), then for kEnvironment the variable
// for the scheme (http_proxy in lower case only), then all_proxy; empty values count as unset.
std::string ProxyInUse(const ProxyChoice& choice, std::string_view url_scheme,
                       std::string_view host);
