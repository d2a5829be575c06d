/*
 * Has the root gate program prepare a device node for the server's uid. Problems are logged and
 * the function returns normally; in simulation mode nothing is touched.
 */
#include <sys/stat.h>

#include "base/Exception.h"
#include "config/Config.h"
#include "log/Log.h"
#include "process/Process.h"
#include "process/ToolWords.h"
#include "queue/Reservation.h"

void prepareDevice(const String& devicePath) {
    Config& config = Config::instance();
    if (Config::getActiveBoolean("simulation")) return;
    // Trailing slashes are dropped, so "/dev/sr0/" is checked and passed on as "/dev/sr0".
    int end = devicePath.length();
    while (end > 0 && devicePath.charAt(end - 1) == '/') end--;
    String path = devicePath.substring(0, end);
    struct stat status;
    // Without a node there is nothing to prepare, so the gate is not started.
    if (::stat(path.cString(), &status) != 0) {
        serverLog.log(1, TMP.append("FIXME: ").append(path).append(" does not exist"));
        return;
    }
    if (!config.readableAndWritable(path.cString()))
        serverLog.log(3, TMP.append("Owner of ").append(path).append(" changed"));
    // A failing gate does not stop the caller: the use of the device reports it.
    try {
        Process gate(Config::getActiveValue("rootGatePath"));
        RootGateWords::addPrepareDevice(gate, path, config.uid);
        gate.logCommand();
        int result = gate.run();
        // A non-zero exit status is logged at level 3, an exception from the run at level 1.
        if (result != 0)
            serverLog.log(3, TMP.append("prepareDevice ").append(path).append(": ").append(result));
    } catch (const Exception& e) {
        serverLog.log(1, TMP.append("prepareDevice ").append(path).append(": ").append(e.message));
    }
}
