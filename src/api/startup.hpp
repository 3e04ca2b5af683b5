// The start-up of vrk-api: from the command line to the bound server.
#pragma once

namespace vrk::api {

// The program entry: runs the start-up sequence on the main thread's event
// loop and answers the process's exit status once the server has stopped.
// Fatal start-up conditions end the process with their message.
int program_entry(int argc, char** argv);

}  // namespace vrk::api
