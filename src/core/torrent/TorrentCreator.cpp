/*
 * Works out the paths around making a torrent: what to name it, where its data lies and whether
 * its output would hit the source, plus how many threads should hash it. The hashing itself goes
 * to the torrent module through Create. The name, folder and overlap helpers first pass the source
 * through TrimSource, so "/data/a/" and "/data/a" get the same answers. No state is kept between
 * calls.
 */
#include "core/torrent/TorrentCreator.h"

#include "core/torrent/TorrentModule.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>

namespace Tarnfetch::Core {

TorrentCreateResult TorrentCreator::Create(const TorrentCreateOptions& options, std::stop_token token)
{
    return TorrentModule::Get().CreateTorrent(options, std::move(token));
}

bool TorrentCreator::IsHidden(const QString& name) { return name.startsWith(u'.'); }

QString TorrentCreator::TrimSource(const QString& source)
{
    QString s = source;
    while (s.size() > 1 && s.endsWith(u'/')) s.chop(1);
    return s;
}

QString TorrentCreator::SuggestedFileName(const QString& source)
{
    const QString s = TrimSource(source);
    // "/data/a/" gives "a.torrent". A bare name has no slash: lastIndexOf returns -1, mid starts
    // at 0 and the whole name is kept.
    return s.mid(s.lastIndexOf(u'/') + 1) + QStringLiteral(".torrent");
}

QString TorrentCreator::SeedFolder(const QString& source)
{
    return QFileInfo(TrimSource(source)).absolutePath();
}

bool TorrentCreator::OutputInsideSource(const QString& source, const QString& output)
{
    const QFileInfo src(TrimSource(source));
    const QString root = src.canonicalFilePath();
    if (root.isEmpty()) return false;
    // The output need not exist yet: resolve its folder.
    const QFileInfo out(output);
    const QString folder = QFileInfo(out.absolutePath()).canonicalFilePath();
    if (folder.isEmpty()) return false;
    // The root folder already ends in a slash, so joining it like the others would give "//name",
    // which never equals a canonical path.
    QString target = folder == QStringLiteral("/") ? u'/' + out.fileName() : folder + u'/' + out.fileName();
    // An existing output that is a link to the source counts as the source.
    const QString resolved = QFileInfo(target).canonicalFilePath();
    for (const QString& t : {target, resolved}) {
        if (t.isEmpty()) continue;
        if (t == root) return true;
        // The added slash keeps siblings apart: "/data/ab" does not lie inside "/data/a".
        if (src.isDir() && t.startsWith(root == QStringLiteral("/") ? root : root + u'/')) return true;
    }
    return false;
}

int TorrentCreator::HashingThreads(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) == 0) {
        // The kernel lists block devices by number here. For 8:1 the link may lead to
        // ".../sda/sda1"; the loop then finds the queue one level up, in ".../sda". A path without
        // such a device falls through to the CPU count.
        const QString dev = QStringLiteral("/sys/dev/block/%1:%2").arg(major(st.st_dev)).arg(minor(st.st_dev));
        const QString real = QFileInfo(dev).canonicalFilePath();
        // A partition has no queue of its own; its disk has.
        for (const QString& dir : {real, QFileInfo(real).absolutePath()}) {
            if (dir.isEmpty()) continue;
            QFile f(dir + QStringLiteral("/queue/rotational"));
            if (f.open(QIODevice::ReadOnly)) {
                if (f.readAll().trimmed() == "1") return 1;
                break;
            }
        }
    }
    const int cpus = int(std::thread::hardware_concurrency());
    // hardware_concurrency may return 0 when the count is unknown; the lower bound turns that into
    // 1.
    return std::clamp(cpus, 1, 8);
}

} // namespace Tarnfetch::Core
