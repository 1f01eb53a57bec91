/*
 * Tests how ChooseProxy turns a job's proxy usage, URL scheme, proxy list and bypass list into a
 * source, a proxy and a list of hosts to reach directly.
 */
#include "service/proxy_choice.h"

#include <gtest/gtest.h>

namespace {

TEST(ChooseProxy, UsageDecidesWhereTheProxyComesFrom) {
  EXPECT_EQ(ChooseProxy(BG_JOB_PROXY_USAGE_PRECONFIG, "http", "", "").source,
            ProxyChoice::Source::kEnvironment);
  EXPECT_EQ(ChooseProxy(BG_JOB_PROXY_USAGE_AUTODETECT, "http", "", "").source,
            ProxyChoice::Source::kEnvironment);
  // The list names a proxy, yet this usage must ignore it.
  EXPECT_EQ(ChooseProxy(BG_JOB_PROXY_USAGE_NO_PROXY, "http", "proxy:8080", "").source,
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
    const ProxyChoice choice = ChooseProxy(BG_JOB_PROXY_USAGE_OVERRIDE, test.scheme, test.list, "");
    EXPECT_EQ(choice.source, test.source);
    EXPECT_EQ(choice.proxy, test.proxy);
  }
}

TEST(ChooseProxy, BypassListBecomesHostNames) {
  // "<local>" becomes three loopback names and "*.example.org" loses its "*."; "10.*" and "a*b"
  // are dropped.
  const ProxyChoice choice = ChooseProxy(BG_JOB_PROXY_USAGE_OVERRIDE, "http", "proxy:1",
                                         "<local>;*.example.org 10.* host.test,a*b");
  EXPECT_EQ(choice.no_proxy, "localhost,127.0.0.1,::1,example.org,host.test");
  EXPECT_EQ(ChooseProxy(BG_JOB_PROXY_USAGE_OVERRIDE, "http", "proxy:1", "*").no_proxy, "*");
}

}  // namespace
