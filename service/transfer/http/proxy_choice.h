// Which proxy one HTTP request goes through, from a job's proxy settings.
#pragma once

#include <string>
#include <string_view>

#include "platform/bits.h"
#include "service/store/client_environment.h"

// libcurl is given `proxy` and `no_proxy` whatever the source, so that it never reads the
// environment of the process it runs in.
struct ProxyChoice {
  enum class Source {
    kEnvironment,  // the client's variables: http_proxy, https_proxy, all_proxy, no_proxy
    kNone,         // straight to the server, whatever the environment says
    kExplicit,     // the job's proxy list and bypass list
  };
  Source source = Source::kEnvironment;
  std::string proxy;     // "host:port", or with a scheme: "http://host:port"; empty: none
  std::string no_proxy;  // comma-separated host names and addresses, as the no_proxy variable
};

// `url_scheme` is the request's scheme in lower case. `proxy_list` holds entries separated by
// blanks or semicolons, each "[scheme=][scheme://]host[:port]"; an entry named for the scheme
// wins over one without a name, and a list that names only other schemes means no proxy.
// `bypass_list` holds host names separated by blanks, semicolons or commas; "<local>" stands
// for this machine's own names, "*.example.org" for every name under example.org, and
// patterns that cannot be expressed otherwise are left out (those hosts use the proxy).
// From `environment` the choice takes what libcurl would take from its own: the variable for
// the scheme (http_proxy in lower case only, https_proxy before HTTPS_PROXY), else all_proxy
// (before ALL_PROXY); no_proxy, else NO_PROXY; empty values count as unset.
ProxyChoice ChooseProxy(BG_JOB_PROXY_USAGE usage, std::string_view url_scheme,
                        std::string_view proxy_list, std::string_view bypass_list,
                        const ClientEnvironment& environment);

// The proxy a request for `host` (as libcurl has it: an international name in its ASCII
// form) goes through under `choice`, as configured ("host:port", maybe with a scheme and
// credentials); empty when it goes straight to the server. It decides as libcurl does on the
// no_proxy list: a "*" list, host names matching a name and the names under it, addresses
// matching an address or a CIDR block.
std::string ProxyInUse(const ProxyChoice& choice, std::string_view host);
