// The helper engine of one virtual microphone, started by the app as a child process.
#include "helper/helper_entry.h"

int main(int argc, char** argv) { return vl::helper::helperMain(argc, argv); }
