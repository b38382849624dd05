#pragma once
// Name rules of the relay: which subdomains an agent may register and which
// custom domains a token may name. Pure; the callers lower-case first (DNS
// names are case-insensitive) and strip a trailing dot.
#include <string_view>

namespace burrow::relay {

// 1–63 characters of a-z 0-9 -, no hyphen at either end, not reserved.
bool IsValidSubdomain(std::string_view name);

// A small fixed list: www, api, admin, relay, tunnel, mail, status, metrics,
// dashboard, inspect. These stay free for the operator's own sites.
bool IsReservedSubdomain(std::string_view name);

// One DNS label: 1–63 of a-z 0-9 -, no hyphen at either end. The syntax of
// IsValidSubdomain without the reserved list.
bool IsValidLabel(std::string_view label);

// A DNS name: labels of 1–63 of a-z 0-9 -, no hyphen at label ends, at least
// two labels, at most 253 characters, and a last label that is not all
// digits (so that "10.0.0.1" is not taken for a name). Input already
// lower-cased, without a trailing dot.
bool IsValidDomain(std::string_view name);

// A relay node's name in a cluster: 1-64 of A-Z a-z 0-9 _ -. It becomes
// one part of the node's messaging subjects, so it holds no dot.
bool IsNodeName(std::string_view name);

}  // namespace burrow::relay
