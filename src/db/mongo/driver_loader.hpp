#pragma once
// libmongoc initialises itself (TLS, SASL) as soon as it is loaded, which
// would cost every start though most sessions never open a MongoDB
// connection. The program is not linked against it: the library is loaded on
// the first use of a mongoc function, which this file's definitions forward.

#include "common/result.hpp"

namespace kavrin::mongo {

// Loads the driver once; fails with the loader's text when it cannot. The
// forwarders of the driver's functions call it too and end the process on a
// failure, so a caller that can report one calls this first.
Status load_driver();

}  // namespace kavrin::mongo
