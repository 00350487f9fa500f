#include "morscreenoptions.h"
#include "morscreenprogram.h"
#include "qmorscreenapplication.h"

int main(int argc, char** argv)
{
    QMorScreenApplication app(argc, argv);
    const MorScreenOptions options = MorScreenOptions::parse(QCoreApplication::arguments());
    int status;
    {
        MorScreenProgram program(app, options);
        program.start();
        status = app.exec();
    }
    return status;
}
