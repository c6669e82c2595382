// What Windows' own sc.exe and tasklist print, byte for byte (CRLF line ends, the
// blank first line, the trailing blanks sc leaves after some values), for the service
// "Kestrova Service". The parsers are tested on these texts; the fake tools of the
// unit tests answer with them; the stand-in tools of the Wine prefix are compared
// against them.
#pragma once

namespace fixtures {

// sc query "Kestrova Service" (exit 0)
inline constexpr const char* kQueryRunning =
    "\r\n"
    "SERVICE_NAME: Kestrova Service \r\n"
    "        TYPE               : 10  WIN32_OWN_PROCESS  \r\n"
    "        STATE              : 4  RUNNING \r\n"
    "                                (STOPPABLE, NOT_PAUSABLE, ACCEPTS_SHUTDOWN)\r\n"
    "        WIN32_EXIT_CODE    : 0  (0x0)\r\n"
    "        SERVICE_EXIT_CODE  : 0  (0x0)\r\n"
    "        CHECKPOINT         : 0x0\r\n"
    "        WAIT_HINT          : 0x0\r\n";

// After a clean stop.
inline constexpr const char* kQueryStopped =
    "\r\n"
    "SERVICE_NAME: Kestrova Service \r\n"
    "        TYPE               : 10  WIN32_OWN_PROCESS  \r\n"
    "        STATE              : 1  STOPPED \r\n"
    "        WIN32_EXIT_CODE    : 0  (0x0)\r\n"
    "        SERVICE_EXIT_CODE  : 0  (0x0)\r\n"
    "        CHECKPOINT         : 0x0\r\n"
    "        WAIT_HINT          : 0x0\r\n";

// After the process died without reporting (the control manager records 1067).
inline constexpr const char* kQueryStoppedCrashed =
    "\r\n"
    "SERVICE_NAME: Kestrova Service \r\n"
    "        TYPE               : 10  WIN32_OWN_PROCESS  \r\n"
    "        STATE              : 1  STOPPED \r\n"
    "        WIN32_EXIT_CODE    : 1067  (0x42b)\r\n"
    "        SERVICE_EXIT_CODE  : 0  (0x0)\r\n"
    "        CHECKPOINT         : 0x0\r\n"
    "        WAIT_HINT          : 0x0\r\n";

// After the service reported STOPPED with a service-specific error.
inline constexpr const char* kQueryStoppedSpecific =
    "\r\n"
    "SERVICE_NAME: Kestrova Service \r\n"
    "        TYPE               : 10  WIN32_OWN_PROCESS  \r\n"
    "        STATE              : 1  STOPPED \r\n"
    "        WIN32_EXIT_CODE    : 1066  (0x42a)\r\n"
    "        SERVICE_EXIT_CODE  : 1067  (0x42b)\r\n"
    "        CHECKPOINT         : 0x0\r\n"
    "        WAIT_HINT          : 0x0\r\n";

inline constexpr const char* kQueryStartPending =
    "\r\n"
    "SERVICE_NAME: Kestrova Service \r\n"
    "        TYPE               : 10  WIN32_OWN_PROCESS  \r\n"
    "        STATE              : 2  START_PENDING \r\n"
    "                                (NOT_STOPPABLE, NOT_PAUSABLE, IGNORES_SHUTDOWN)\r\n"
    "        WIN32_EXIT_CODE    : 0  (0x0)\r\n"
    "        SERVICE_EXIT_CODE  : 0  (0x0)\r\n"
    "        CHECKPOINT         : 0x1\r\n"
    "        WAIT_HINT          : 0x7d0\r\n";

inline constexpr const char* kQueryStopPending =
    "\r\n"
    "SERVICE_NAME: Kestrova Service \r\n"
    "        TYPE               : 10  WIN32_OWN_PROCESS  \r\n"
    "        STATE              : 3  STOP_PENDING \r\n"
    "                                (STOPPABLE, NOT_PAUSABLE, ACCEPTS_SHUTDOWN)\r\n"
    "        WIN32_EXIT_CODE    : 0  (0x0)\r\n"
    "        SERVICE_EXIT_CODE  : 0  (0x0)\r\n"
    "        CHECKPOINT         : 0x1\r\n"
    "        WAIT_HINT          : 0x1388\r\n";

// sc queryex "Kestrova Service" (exit 0)
inline constexpr const char* kQueryExRunning =
    "\r\n"
    "SERVICE_NAME: Kestrova Service \r\n"
    "        TYPE               : 10  WIN32_OWN_PROCESS  \r\n"
    "        STATE              : 4  RUNNING \r\n"
    "                                (STOPPABLE, NOT_PAUSABLE, ACCEPTS_SHUTDOWN)\r\n"
    "        WIN32_EXIT_CODE    : 0  (0x0)\r\n"
    "        SERVICE_EXIT_CODE  : 0  (0x0)\r\n"
    "        CHECKPOINT         : 0x0\r\n"
    "        WAIT_HINT          : 0x0\r\n"
    "        PID                : 2468\r\n"
    "        FLAGS              : \r\n";

inline constexpr const char* kQueryExStopped =
    "\r\n"
    "SERVICE_NAME: Kestrova Service \r\n"
    "        TYPE               : 10  WIN32_OWN_PROCESS  \r\n"
    "        STATE              : 1  STOPPED \r\n"
    "        WIN32_EXIT_CODE    : 0  (0x0)\r\n"
    "        SERVICE_EXIT_CODE  : 0  (0x0)\r\n"
    "        CHECKPOINT         : 0x0\r\n"
    "        WAIT_HINT          : 0x0\r\n"
    "        PID                : 0\r\n"
    "        FLAGS              : \r\n";

// sc query / sc queryex for a service that is not installed (exit 1060)
inline constexpr const char* kQueryMissing =
    "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\r\n"
    "\r\n"
    "The specified service does not exist as an installed service.\r\n"
    "\r\n";

// sc query from an account that may not query the service (exit 5)
inline constexpr const char* kQueryDenied =
    "[SC] OpenService FAILED 5:\r\n"
    "\r\n"
    "Access is denied.\r\n"
    "\r\n";

// sc qfailure "Kestrova Service" with the actions the service's install sets (exit 0)
inline constexpr const char* kQFailureRestart =
    "[SC] QueryServiceConfig2 SUCCESS\r\n"
    "\r\n"
    "SERVICE_NAME: Kestrova Service\r\n"
    "        RESET_PERIOD (in seconds)    : 86400\r\n"
    "        REBOOT_MESSAGE               : \r\n"
    "        COMMAND_LINE                 : \r\n"
    "        FAILURE_ACTIONS              : RESTART -- Delay = 5000 milliseconds.\r\n"
    "                                       RESTART -- Delay = 5000 milliseconds.\r\n"
    "                                       RESTART -- Delay = 30000 milliseconds.\r\n";

// ... and after the actions were cleared.
inline constexpr const char* kQFailureNone =
    "[SC] QueryServiceConfig2 SUCCESS\r\n"
    "\r\n"
    "SERVICE_NAME: Kestrova Service\r\n"
    "        RESET_PERIOD (in seconds)    : 0\r\n"
    "        REBOOT_MESSAGE               : \r\n"
    "        COMMAND_LINE                 : \r\n";

// sc failure ... / sc failureflag ... (exit 0)
inline constexpr const char* kChangeConfig2Success = "[SC] ChangeServiceConfig2 SUCCESS\r\n";

// sc start on a running service (exit 1056)
inline constexpr const char* kStartAlreadyRunning =
    "[SC] StartService FAILED 1056:\r\n"
    "\r\n"
    "An instance of the service is already running.\r\n"
    "\r\n";

// tasklist /FI "PID eq 2468" /FI "IMAGENAME eq kestrovad.exe" /FO CSV /NH (exit 0)
inline constexpr const char* kTasklistMatch = "\"kestrovad.exe\",\"2468\",\"Services\",\"0\",\"7,312 K\"\r\n";

// ... when the number belongs to another program or to nobody (exit 0)
inline constexpr const char* kTasklistNoTasks =
    "INFO: No tasks are running which match the specified criteria.\r\n";

// tasklist /FO CSV without /NH: the header line comes first.
inline constexpr const char* kTasklistWithHeader =
    "\"Image Name\",\"PID\",\"Session Name\",\"Session#\",\"Mem Usage\"\r\n"
    "\"svchost.exe\",\"812\",\"Services\",\"0\",\"12,004 K\"\r\n"
    "\"KESTROVAD.EXE\",\"2468\",\"Services\",\"0\",\"7,312 K\"\r\n";

}  // namespace fixtures
