/*
 * Answers whether a usable route exists by asking the kernel anew each time, and uses change
 * notices only as a wake-up. The watch's subscribed socket is emptied by Drain, which looks at no
 * message. Connected then opens a socket of its own for each of two dumps, links first and routes
 * second, and passes both results to AnyRouteLeavesMachine. The parsing helpers walk
 * length-prefixed records and stop at the first whose length cannot be right.
 */
#include "service/daemon/network_watch.h"

#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "service/text/system_errors.h"

namespace {

// Rounds up to the 4-byte boundary on which netlink starts each record: 5 gives 8, and 8 stays 8.
constexpr std::size_t Align(std::size_t length) { return (length + 3) & ~std::size_t{3}; }

// The messages of one read, each header copied out, since a receive buffer promises no
// alignment for the structures in it.
template <typename Visit>
void ForEachMessage(std::string_view data, Visit visit) {
  while (data.size() >= sizeof(nlmsghdr)) {
    nlmsghdr header;
    std::memcpy(&header, data.data(), sizeof header);
    // A length below the header's own size would make the substr length below wrap around, and a
    // length of 0 would never advance the loop. One beyond the data would reach past what was
    // received.
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > data.size()) return;
    visit(header, data.substr(sizeof header, header.nlmsg_len - sizeof header));
    // The last record may come without its padding: with 30 bytes left and a length of 30, Align
    // gives 32, and remove_prefix must not be asked for more than there is.
    data.remove_prefix(std::min(data.size(), Align(header.nlmsg_len)));
  }
}

// The attributes that follow a message's fixed part of `fixed` bytes.
template <typename Visit>
void ForEachAttribute(std::string_view payload, std::size_t fixed, Visit visit) {
  if (payload.size() < Align(fixed)) return;
  payload.remove_prefix(Align(fixed));
  while (payload.size() >= sizeof(rtattr)) {
    rtattr attribute;
    std::memcpy(&attribute, payload.data(), sizeof attribute);
    if (attribute.rta_len < sizeof attribute || attribute.rta_len > payload.size()) return;
    // rta_len counts the 4-byte attribute header: a length of 5 hands over one byte of value, and
    // the walk then moves on by 8.
    visit(attribute.rta_type,
          payload.substr(sizeof attribute, attribute.rta_len - sizeof attribute));
    payload.remove_prefix(std::min(payload.size(), Align(attribute.rta_len)));
  }
}

// Gives 0 for a value too short to hold an int. As an interface index that matches no link, since
// the kernel numbers them from 1.
int ReadInt(std::string_view value) {
  int number = 0;
  if (value.size() >= sizeof number) std::memcpy(&number, value.data(), sizeof number);
  return number;
}

// The links of a multipath route, each a struct rtnexthop followed by its own attributes.
void ReadNextHops(std::string_view value, RouteEntry* route) {
  while (value.size() >= sizeof(rtnexthop)) {
    rtnexthop hop;
    std::memcpy(&hop, value.data(), sizeof hop);
    if (hop.rtnh_len < sizeof hop || hop.rtnh_len > value.size()) return;
    // Each hop has its own carrier flag, so one dead link drops out while the route's other links
    // still count.
    if ((hop.rtnh_flags & RTNH_F_LINKDOWN) == 0) route->links.push_back(hop.rtnh_ifindex);
    value.remove_prefix(std::min(value.size(), Align(hop.rtnh_len)));
  }
}

// Asks the kernel for every entry of one kind (RTM_GETLINK, RTM_GETROUTE) and hands the
// payload of each answer (`answer`: RTM_NEWLINK, RTM_NEWROUTE) to `visit`, on a socket of its
// own, so that the answer never mixes with the changes the watch's socket is subscribed to.
template <typename Visit>
bool Dump(std::uint16_t request_type, std::uint16_t answer, std::size_t request_fixed,
          Visit visit) {
  UniqueFd socket_fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!socket_fd.valid()) return false;
  // Both fixed parts open with the family; zeroed, it asks for every family.
  struct {
    nlmsghdr header;
    char fixed[std::max(sizeof(ifinfomsg), sizeof(rtmsg))];
  } request{};
  // Only the fixed part that this request type uses is sent, though the array has room for the
  // larger of the two.
  request.header.nlmsg_len = static_cast<std::uint32_t>(sizeof(nlmsghdr) + request_fixed);
  request.header.nlmsg_type = request_type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(socket_fd.get(), &request, request.header.nlmsg_len, 0,
             reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return false;
  }
  std::vector<char> buffer(32768);
  // A dump can span many datagrams, so reading goes on until NLMSG_DONE. The socket blocks, so an
  // empty queue means waiting, not the end. On false, `visit` may already have seen some entries,
  // and the caller must discard what it gathered.
  for (;;) {
    const ssize_t got = recv(socket_fd.get(), buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bool done = false;
    bool failed = false;
    ForEachMessage(std::string_view(buffer.data(), static_cast<std::size_t>(got)),
                   [&](const nlmsghdr& header, std::string_view payload) {
                     if (header.nlmsg_type == NLMSG_DONE) done = true;
                     if (header.nlmsg_type == NLMSG_ERROR) failed = true;
                     if (header.nlmsg_type == answer) visit(payload);
                   });
    if (failed) return false;
    if (done) return true;
  }
}

}  // namespace

bool AnyRouteLeavesMachine(const std::vector<RouteEntry>& routes,
                           const std::set<int>& usable_links) {
  // No default route is needed: a plain subnet route through a usable link is enough. A default
  // route has an empty dst, so it skips the IPv6 range tests and is judged by its links alone.
  for (const RouteEntry& route : routes) {
    if (!route.unicast || route.link_down) continue;
    if (route.family == AF_INET6 && route.dst.size() == 16 && route.dst_length >= 8) {
      if (route.dst[0] == 0xFF) continue;  // ff00::/8, multicast
      // The mask keeps the top two bits of the second byte, so fe80 to febf match (0xBF & 0xC0 is
      // 0x80) and fec0 does not. A prefix shorter than 10 bits covers more than this range and is
      // not excluded by it.
      if (route.dst_length >= 10 && route.dst[0] == 0xFE && (route.dst[1] & 0xC0) == 0x80) {
        continue;  // fe80::/10, link-local
      }
    }
    for (int link : route.links) {
      if (usable_links.count(link) != 0) return true;
    }
  }
  return false;
}

HRESULT NetworkWatch::Open(std::unique_ptr<NetworkWatch>* watch) {
  watch->reset();
  UniqueFd events(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!events.valid()) return HresultFromErrno(errno);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups =
      RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  // Notices arrive from this bind on; a change before it is seen only by calling Connected.
  if (bind(events.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return HresultFromErrno(errno);
  }
  watch->reset(new NetworkWatch(std::move(events)));
  return S_OK;
}

// Reads until the queue is empty, so that a loop polling fd() does not wake again for notices
// already counted. A message longer than the buffer is cut short, which costs nothing because the
// contents are ignored.
bool NetworkWatch::Drain() {
  bool changed = false;
  char buffer[8192];
  for (;;) {
    const ssize_t got = recv(events_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) {
      changed = true;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    // ENOBUFS: the kernel dropped changes that did not fit; what they were no longer
    // matters, since Connected looks afresh.
    if (got < 0 && errno == ENOBUFS) {
      changed = true;
      continue;
    }
    return changed;
  }
}

std::optional<bool> NetworkWatch::Connected() const {
  std::set<int> usable_links;
  const bool links =
      Dump(RTM_GETLINK, RTM_NEWLINK, sizeof(ifinfomsg), [&](std::string_view payload) {
        if (payload.size() < sizeof(ifinfomsg)) return;
        ifinfomsg link;
        std::memcpy(&link, payload.data(), sizeof link);
        // Both flags are required: IFF_UP says the interface is switched on, IFF_LOWER_UP that it
        // has a carrier. An enabled port with its cable unplugged has just the first.
        const unsigned up = IFF_UP | IFF_LOWER_UP;
        if ((link.ifi_flags & IFF_LOOPBACK) == 0 && (link.ifi_flags & up) == up) {
          usable_links.insert(link.ifi_index);
        }
      });
  // A failed dump gives no answer instead of false, so that the caller can tell "could not ask"
  // from "no network".
  if (!links) return std::nullopt;
  std::vector<RouteEntry> routes;
  const bool routed =
      Dump(RTM_GETROUTE, RTM_NEWROUTE, sizeof(rtmsg), [&](std::string_view payload) {
        if (payload.size() < sizeof(rtmsg)) return;
        rtmsg message;
        std::memcpy(&message, payload.data(), sizeof message);
        RouteEntry route;
        route.family = message.rtm_family;
        route.dst_length = message.rtm_dst_len;
        route.unicast = message.rtm_type == RTN_UNICAST;
        route.link_down = (message.rtm_flags & RTNH_F_LINKDOWN) != 0;
        // rtm_table has only 8 bits; RTA_TABLE, when present, carries the full table number and
        // overrides it.
        std::uint32_t table = message.rtm_table;
        ForEachAttribute(payload, sizeof(rtmsg), [&](std::uint16_t type, std::string_view value) {
          if (type == RTA_TABLE) table = static_cast<std::uint32_t>(ReadInt(value));
          if (type == RTA_DST) route.dst.assign(value.begin(), value.end());
          if (type == RTA_OIF) route.links.push_back(ReadInt(value));
          if (type == RTA_MULTIPATH) ReadNextHops(value, &route);
        });
        // Other tables are left out, among them the local one, whose routes lead to the machine's
        // own addresses.
        if (table == RT_TABLE_MAIN) routes.push_back(std::move(route));
      });
  if (!routed) return std::nullopt;
  return AnyRouteLeavesMachine(routes, usable_links);
}
