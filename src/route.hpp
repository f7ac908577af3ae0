// The route to the probe target: the next hop that the kernel would use for it at this moment.
#pragma once

#include <string>

struct next_hop {
    enum class kind { gateway, direct, none } how = kind::none;  // through a gateway, on the link, no route
    std::string gateway;  // its address; a link-local IPv6 one with "%" and its interface
    std::string why;      // for none: why there is no route
};

// How the kernel would reach target (an IPv4 or IPv6 address, or a host name, which is looked up
// first): whether it has a route at all, by every rule of its policy, and the gateway, from its
// main routing table, as "ip route get" gives it where no other table applies. A name that cannot
// be found gives kind::none too, with why.
next_hop route_to(const char* target);

// Whether the service may ask gateway (an address, a link-local IPv6 one with "%" and its
// interface): one of the build's gateway ranges, the host's own networks, which alone its unit
// lets it reach beside the target.
bool may_ask(const std::string& gateway);
