/*
 * Decides which proxy, if any, a request goes through. ChooseProxy turns the job's usage setting,
 * the URL's scheme, the proxy and bypass lists and the client's environment into a ProxyChoice;
 * ProxyInUse then applies that choice to one host and gives the proxy, or an empty text for a
 * direct connection. The tests check each step alone and then both in a row, with the variables of
 * the client and not of this process.
 */
#include "service/transfer/http/proxy_choice.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

namespace {

TEST(ChooseProxy, UsageDecidesWhereTheProxyComesFrom) {
  EXPECT_EQ(ChooseProxy(BG_JOB_PROXY_USAGE_PRECONFIG, "http", "", "", {}).source,
            ProxyChoice::Source::kEnvironment);
  EXPECT_EQ(ChooseProxy(BG_JOB_PROXY_USAGE_AUTODETECT, "http", "", "", {}).source,
            ProxyChoice::Source::kEnvironment);
  // NO_PROXY wins even though a proxy list is given.
  EXPECT_EQ(ChooseProxy(BG_JOB_PROXY_USAGE_NO_PROXY, "http", "proxy:8080", "", {}).source,
            ProxyChoice::Source::kNone);
}

TEST(ChooseProxy, OverridePicksTheEntryForTheScheme) {
  struct Case {
    const char* scheme;
    const char* list;
    ProxyChoice::Source source;
    const char* proxy;
  };
  for (const Case& test : {
           Case{"http", "proxy:8080", ProxyChoice::Source::kExplicit, "proxy:8080"},
           Case{"https", "http=a:1 https=b:2", ProxyChoice::Source::kExplicit, "b:2"},
           Case{"http", "http=a:1;https=b:2", ProxyChoice::Source::kExplicit, "a:1"},
           Case{"https", "c:3 https=http://b:2", ProxyChoice::Source::kExplicit, "http://b:2"},
           Case{"http", "  first:1 ; second:2", ProxyChoice::Source::kExplicit, "first:1"},
           Case{"http", "https=b:2", ProxyChoice::Source::kNone, ""},
       }) {
    SCOPED_TRACE(std::string(test.scheme) + " " + test.list);
    const ProxyChoice choice =
        ChooseProxy(BG_JOB_PROXY_USAGE_OVERRIDE, test.scheme, test.list, "", {});
    EXPECT_EQ(choice.source, test.source);
    EXPECT_EQ(choice.proxy, test.proxy);
  }
}

TEST(ChooseProxy, BypassListBecomesHostNames) {
  const ProxyChoice choice = ChooseProxy(BG_JOB_PROXY_USAGE_OVERRIDE, "http", "proxy:1",
                                         "<local>;*.example.org 10.* host.test,a*b", {});
  EXPECT_EQ(choice.no_proxy, "localhost,127.0.0.1,::1,example.org,host.test");
  EXPECT_EQ(ChooseProxy(BG_JOB_PROXY_USAGE_OVERRIDE, "http", "proxy:1", "*", {}).no_proxy, "*");
}

TEST(ProxyInUse, BypassListIsReadAsLibcurlReadsIt) {
  struct Case {
    const char* host;
    const char* bypass;
    bool direct;
  };
  for (const Case& test : {
           Case{"files.example.org", "", false},
           Case{"files.example.org", "example.org", true},
           Case{"example.org", "example.org", true},
           Case{"EXAMPLE.org.", "example.ORG", true},
           Case{"nonexample.org", "example.org", false},
           Case{"files.example.org", "other.net, .example.org", true},
           Case{"files.example.org", "*", true},
           Case{"127.0.0.1", "localhost", false},
           Case{"127.0.0.1", "localhost 127.0.0.1", true},
           Case{"10.1.2.3", "10.0.0.0/8", true},
           Case{"11.1.2.3", "10.0.0.0/8", false},
           Case{"10.1.2.3", "10.1.2.0", false},
           Case{"[::1]", "::1", true},
           Case{"[2001:db8::5]", "2001:db8::/32", true},
           Case{"[2001:db9::5]", "2001:db8::/32", false},
       }) {
    SCOPED_TRACE(std::string(test.host) + " bypass " + test.bypass);
    ProxyChoice choice;
    // Filled in by hand, so that the bypass text reaches ProxyInUse without ChooseProxy's
    // conversion.
    choice.source = ProxyChoice::Source::kExplicit;
    choice.proxy = "proxy.test:3128";
    choice.no_proxy = test.bypass;
    EXPECT_EQ(ProxyInUse(choice, test.host), test.direct ? "" : "proxy.test:3128");
  }
  EXPECT_EQ(ProxyInUse(ChooseProxy(BG_JOB_PROXY_USAGE_NO_PROXY, "http", "", "", {}), "h"), "");
}

TEST(ProxyInUse, ClientEnvironmentIsReadAsLibcurlReadsIt) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> variables;
    const char* scheme;
    const char* host;
    const char* proxy;
  };
  // What this process has set decides nothing: only the client's variables count.
  setenv("http_proxy", "process:9", 1);
  setenv("all_proxy", "process:9", 1);
  // Lower case wins over upper case, and HTTP_PROXY in capitals is ignored because a CGI server
  // sets it from a request's Proxy header. all_proxy is the fallback, also when http_proxy is
  // empty. In the last case no_proxy is "other", which does not match, and NO_PROXY is then not
  // consulted, so a:1 stays in use.
  for (const Case& test : {
           Case{{}, "http", "h.test", ""},
           Case{{{"http_proxy", "a:1"}}, "http", "h.test", "a:1"},
           Case{{{"HTTP_PROXY", "a:1"}}, "http", "h.test", ""},
           Case{{{"https_proxy", "b:2"}, {"HTTPS_PROXY", "c:3"}}, "https", "h.test", "b:2"},
           Case{{{"HTTPS_PROXY", "c:3"}}, "https", "h.test", "c:3"},
           Case{{{"http_proxy", "a:1"}, {"all_proxy", "d:4"}}, "https", "h.test", "d:4"},
           Case{{{"ALL_PROXY", "e:5"}}, "http", "h.test", "e:5"},
           Case{{{"http_proxy", ""}, {"all_proxy", "d:4"}}, "http", "h.test", "d:4"},
           Case{{{"http_proxy", "a:1"}, {"no_proxy", "test"}}, "http", "h.test", ""},
           Case{{{"http_proxy", "a:1"}, {"NO_PROXY", "h.test"}}, "http", "h.test", ""},
           Case{{{"http_proxy", "a:1"}, {"no_proxy", "other"}, {"NO_PROXY", "h.test"}},
                "http",
                "h.test",
                "a:1"},
       }) {
    SCOPED_TRACE(std::string(test.scheme) + "://" + test.host);
    ClientEnvironment environment;
    for (const auto& [name, value] : test.variables) environment.variables.emplace(name, value);
    const ProxyChoice choice =
        ChooseProxy(BG_JOB_PROXY_USAGE_PRECONFIG, test.scheme, "", "", environment);
    EXPECT_EQ(ProxyInUse(choice, test.host), test.proxy);
  }
  // The checks above are EXPECTs, which do not leave the test, so these lines are reached after a
  // failed case too and later tests see a clean environment.
  unsetenv("http_proxy");
  unsetenv("all_proxy");
}

}  // namespace
