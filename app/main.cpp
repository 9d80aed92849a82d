// TAMRIX, the desktop application.
#include "app/entry/entry.h"

int main(int argc, char** argv) { return tamrix::entry::Run(argc, argv); }
