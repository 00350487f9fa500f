#pragma once

class QCommandLineParser;

namespace outframe {

// The help option and the program's options, in the order the help lists them.
void addOptions(QCommandLineParser& parser);

} // namespace outframe
