// Whether this machine can reach a network, as the kernel's links and routes say, and a
// socket that becomes readable when they change (rtnetlink: links, IPv4 and IPv6 addresses
// and routes), for the service process's loop.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "platform/com/hresult.h"
#include "service/channel/unique_fd.h"

// One route of the main table as the rule below needs it.
struct RouteEntry {
  int family = 0;                 // AF_INET or AF_INET6
  std::vector<std::uint8_t> dst;  // the destination's address bytes; empty for a default
  int dst_length = 0;             // prefix length
  bool unicast = false;           // RTN_UNICAST
  bool link_down = false;         // the kernel marks its link as having no carrier
  std::vector<int> links;         // the interfaces it goes out of (several for multipath)
};

// True when one of `routes` leaves the machine through a link in `usable_links` (up, with a
// carrier, not loopback): a unicast route, not marked as on a link without carrier, and not
// to the IPv6 link-local or multicast ranges, which every link that is up gets by itself
// and which reach no network.
bool AnyRouteLeavesMachine(const std::vector<RouteEntry>& routes,
                           const std::set<int>& usable_links);

class NetworkWatch {
 public:
  // Subscribes to the kernel's changes. Fails where netlink cannot be had; the caller then
  // takes the network as always there.
  static HRESULT Open(std::unique_ptr<NetworkWatch>* watch);

  // Readable when a change waits; Drain reads it.
  int fd() const { return events_.get(); }
  // Reads every change waiting, without blocking. True when any came (or some were lost to
  // an overrun, which may have hidden one).
  bool Drain();

  // Whether a route leaves the machine now, from a fresh look at the links and routes;
  // empty when the kernel could not be asked.
  std::optional<bool> Connected() const;

 private:
  explicit NetworkWatch(UniqueFd events) : events_(std::move(events)) {}

  UniqueFd events_;
};
