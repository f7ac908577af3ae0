// The route to the probe target: the next hop that the kernel would use for it at this moment.
#pragma once

#include <string>

struct next_hop {
    // Through a gateway, on the link (or this host itself), no route, or a target name not found.
    enum class kind { gateway, direct, none, unresolved } how = kind::none;
    std::string gateway;  // its address; a link-local IPv6 one with "%" and its interface
    std::string why;      // for none and unresolved: why there is no route, as the kernel or resolver says
};

// How the kernel would reach target (an IPv4 or IPv6 address, or a host name, which is looked up
// first), as "ip route get" asks it: its route with every rule and table of its policy applied,
// and of a multipath route the hop it picks. A route with no gateway through an interface whose
// address has a peer (a point-to-point link) leads to that peer.
next_hop route_to(const char* target);

// Whether the service may ask gateway (an address, a link-local IPv6 one with "%" and its
// interface): one of the build's gateway ranges, the host's own networks, which alone its unit
// lets it reach beside the target.
bool may_ask(const std::string& gateway);
