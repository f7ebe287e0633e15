//===- RunStation.h - tavorin station
//--------------------------------------===//

#ifndef TAVORIN_CLI_STATION_RUNSTATION_H
#define TAVORIN_CLI_STATION_RUNSTATION_H

#include "cli/Commands.h"

namespace tavorin {

/// Serves the station until SIGINT, SIGTERM or SIGHUP, then lets the
/// running fuses end (a second signal stops them) and returns. 2 when
/// refused at start, as `fuse` is: images, sector options, the address,
/// the token, the log.
int RunStation(const Request &request, const Environment &env);

} // namespace tavorin

#endif // TAVORIN_CLI_STATION_RUNSTATION_H
