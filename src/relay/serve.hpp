#pragma once
// `burrowlink-relay serve`: the running relay. Loads the token file (or, for
// --dev, makes one with a fresh token), binds the listeners, prints where
// it answers, and runs until SIGINT or SIGTERM: then it lets requests in
// flight finish and closes every tunnel with 1001 "going away". SIGHUP, and
// any change of the token file, re-read the tokens; SIGHUP re-reads the
// certificate too.
#include "common/error.hpp"
#include "relay/relay_cli.hpp"

namespace burrow::relay {

MaybeError RunServe(const ServeOptions& options);

}  // namespace burrow::relay
