// Draws the front panel's pictures into a folder as PNG files. The names the
// build expects come after the folder; a name without a painter, or a
// painter whose name is not expected, is an error, so the two lists stay in
// step.
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QSet>
#include <QString>

#include <cstdio>

#include "pictures.h"

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER NAME...\n", argv[0]);
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QSet<QString> expected;
    for (int i = 2; i < argc; ++i)
        expected.insert(QString::fromLocal8Bit(argv[i]));

    std::vector<Picture> all;
    for (auto table : {corePictures, settingsPictures, previewPictures, layoutPictures}) {
        const std::vector<Picture> pictures = table();
        all.insert(all.end(), pictures.begin(), pictures.end());
    }

    int failures = 0;
    QSet<QString> drawn;
    for (const Picture& picture : all) {
        const QString name = QString::fromLatin1(picture.name);
        if (!expected.contains(name) || drawn.contains(name)) {
            std::fprintf(stderr, "picture %s is not expected or drawn twice\n", picture.name);
            ++failures;
            continue;
        }
        drawn.insert(name);
        QImage image(picture.size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            QPainter painter(&image);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.scale(picture.size.width() / 100.0, picture.size.height() / 100.0);
            picture.paint(painter);
        }
        const QString path = QDir(folder).filePath(name + QStringLiteral(".png"));
        if (!image.save(path, "PNG")) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            ++failures;
        }
    }
    for (const QString& name : expected - drawn) {
        std::fprintf(stderr, "no painter for picture %s\n", qPrintable(name));
        ++failures;
    }
    return failures ? 1 : 0;
}
