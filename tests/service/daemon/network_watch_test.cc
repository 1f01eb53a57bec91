#include "service/daemon/network_watch.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/service/servers/private_network.h"

namespace {

constexpr int kUp = 2;        // a link that is up, with a carrier
constexpr int kLoopback = 1;  // never usable

RouteEntry Route(int family, std::vector<std::uint8_t> dst, int length, std::vector<int> links) {
  RouteEntry route;
  route.family = family;
  route.dst = std::move(dst);
  route.dst_length = length;
  route.unicast = true;
  route.links = std::move(links);
  return route;
}

std::vector<std::uint8_t> V6(std::uint8_t first, std::uint8_t second) {
  std::vector<std::uint8_t> address(16, 0);
  address[0] = first;
  address[1] = second;
  return address;
}

struct RouteCase {
  const char* name;
  RouteEntry route;
  bool leaves;
};

TEST(AnyRouteLeavesMachine, TellsARouteOutFromTheOnesEveryLinkHasByItself) {
  RouteEntry multicast_type = Route(AF_INET, {}, 0, {kUp});
  multicast_type.unicast = false;
  RouteEntry no_carrier = Route(AF_INET, {198, 18, 0, 0}, 24, {kUp});
  no_carrier.link_down = true;
  const RouteCase cases[] = {
      {"IPv4 default route", Route(AF_INET, {}, 0, {kUp}), true},
      {"IPv4 subnet of a link", Route(AF_INET, {198, 18, 0, 0}, 24, {kUp}), true},
      {"IPv6 default route", Route(AF_INET6, {}, 0, {kUp}), true},
      {"IPv6 global prefix", Route(AF_INET6, V6(0x20, 0x01), 64, {kUp}), true},
      {"multipath, one hop up", Route(AF_INET, {}, 0, {7, kUp}), true},
      {"through the loopback link", Route(AF_INET, {}, 0, {kLoopback}), false},
      {"on a link that is down", Route(AF_INET, {}, 0, {9}), false},
      {"marked as without carrier", no_carrier, false},
      {"not unicast", multicast_type, false},
      {"IPv6 link-local", Route(AF_INET6, V6(0xFE, 0x80), 64, {kUp}), false},
      {"IPv6 multicast", Route(AF_INET6, V6(0xFF, 0x00), 8, {kUp}), false},
  };
  for (const RouteCase& one : cases) {
    EXPECT_EQ(AnyRouteLeavesMachine({one.route}, {kUp}), one.leaves) << one.name;
  }
  EXPECT_FALSE(AnyRouteLeavesMachine({}, {kUp}));
}

// Whether the watch's socket becomes readable within two seconds.
bool Signalled(const NetworkWatch& watch) {
  pollfd polled{watch.fd(), POLLIN, 0};
  return poll(&polled, 1, 2000) == 1;
}

TEST(NetworkWatch, FollowsTheRoutesOfTheKernel) {
  PrivateNetwork network;
  if (!network.available()) GTEST_SKIP() << network.why();
  std::unique_ptr<NetworkWatch> watch;
  ASSERT_EQ(NetworkWatch::Open(&watch), S_OK);
  // Loopback alone reaches nothing.
  EXPECT_EQ(watch->Connected(), false);

  ASSERT_TRUE(network.Ip("link add qnet0 type veth peer name qnet1"));
  ASSERT_TRUE(network.Ip("address add 198.18.0.1/24 dev qnet0"));
  ASSERT_TRUE(network.Ip("link set qnet1 up"));
  ASSERT_TRUE(network.Ip("link set qnet0 up"));
  ASSERT_TRUE(Signalled(*watch));
  EXPECT_TRUE(watch->Drain());
  EXPECT_EQ(watch->Connected(), true);
  EXPECT_FALSE(watch->Drain());  // all read

  ASSERT_TRUE(network.Ip("route del 198.18.0.0/24 dev qnet0"));
  ASSERT_TRUE(Signalled(*watch));
  EXPECT_TRUE(watch->Drain());
  EXPECT_EQ(watch->Connected(), false);

  ASSERT_TRUE(network.Ip("route add default dev qnet0"));
  ASSERT_TRUE(Signalled(*watch));
  EXPECT_TRUE(watch->Drain());
  EXPECT_EQ(watch->Connected(), true);

  // A link without its peer up has no carrier: its routes reach nobody.
  ASSERT_TRUE(network.Ip("link set qnet1 down"));
  ASSERT_TRUE(Signalled(*watch));
  watch->Drain();
  EXPECT_EQ(watch->Connected(), false);
}

}  // namespace
