#include "core/torrent/TorrentHandleRef.h"

#include "core/model/Errors.h"
#include "core/model/L.h"
#include "core/torrent/TorrentEngine.h"
#include "core/torrent/TorrentMetaNative.h"
#include "core/torrent/TorrentService.h"

#include <QDir>

#include <libtorrent/error_code.hpp>

#include <cmath>

namespace Tarnfetch::Core {

using namespace TorrentEngine;

TorrentHandleRef::TorrentHandleRef(std::weak_ptr<TorrentService> service, lt::torrent_handle handle, QString key,
                                   QString saveFolder)
    : m_service(std::move(service)), m_handle(std::move(handle)), m_key(std::move(key)),
      m_saveFolder(std::move(saveFolder))
{
}

QString TorrentHandleRef::Name() const
{
    return m_info ? QString::fromStdString(m_info->name()) : QString::fromStdString(m_status.name);
}

bool TorrentHandleRef::IsPrivate() const { return m_info && m_info->priv(); }

qint64 TorrentHandleRef::TotalWanted() const
{
    qint64 total = 0;
    for (const auto& f : m_files)
        if (f.Priority != 0) total += f.Length;
    return total;
}

EngineTorrentState TorrentHandleRef::MapState(const lt::torrent_status& s, bool stopping)
{
    using S = lt::torrent_status;
    if (s.errc) return EngineTorrentState::Error;
    if (s.flags & lt::torrent_flags::paused) {
        if (s.state == S::checking_files) return EngineTorrentState::HashingPaused;
        return stopping ? EngineTorrentState::Stopping : EngineTorrentState::Stopped;
    }
    if (stopping) return EngineTorrentState::Stopping;
    switch (s.state) {
    case S::checking_resume_data: return EngineTorrentState::Starting;
    case S::checking_files: return EngineTorrentState::Hashing;
    case S::downloading_metadata: return EngineTorrentState::Metadata;
    case S::downloading: return EngineTorrentState::Downloading;
    case S::finished:
    case S::seeding: return EngineTorrentState::Seeding;
    default: return EngineTorrentState::Stopped;
    }
}

double TorrentHandleRef::MapProgress(qint64 wantedDone, qint64 wanted, bool hasMetadata)
{
    if (!hasMetadata) return 0;
    if (wanted <= 0 || wantedDone >= wanted) return 100.0;
    // A missing block never rounds up to complete.
    return std::min(100.0 * double(wantedDone) / double(wanted), std::nextafter(100.0, 0.0));
}

EngineTorrentState TorrentHandleRef::State() const
{
    // The old torrent's errors are old news until the new one reports.
    if (m_clearingFileError) return EngineTorrentState::Starting;
    if (m_fileError) return EngineTorrentState::Error;
    if (!m_hasStatus) return m_stopping ? EngineTorrentState::Stopping : EngineTorrentState::Stopped;
    return MapState(m_status, m_stopping);
}

double TorrentHandleRef::PartialProgress() const
{
    // A status from before the metadata arrived counts nothing as wanted.
    if (!m_hasStatus || !m_status.has_metadata) return 0;
    // The engine reports nothing wanted before it has set the torrent up, too:
    // only a torrent whose every file is skipped is done with nothing.
    if (m_status.total_wanted <= 0 && TotalWanted() > 0) return 0;
    const double p = MapProgress(m_status.total_wanted_done, m_status.total_wanted, HasMetadata());
    // After a change of wanted files or a start, completion waits for the engine's next word.
    return m_statusStale ? std::min(p, std::nextafter(100.0, 0.0)) : p;
}

qint64 TorrentHandleRef::UploadedPayload() const
{
    return m_uploadBaseline < 0 ? 0 : std::max<qint64>(0, m_status.all_time_upload - m_uploadBaseline);
}

QString TorrentHandleRef::ErrorMessage() const
{
    if (!m_error.isEmpty()) return m_error;
    if (m_status.errc) return QString::fromStdString(m_status.errc.message());
    return {};
}

bool TorrentHandleRef::Duplicate() const { return !m_fileError && m_status.errc == lt::errors::duplicate_torrent; }

void TorrentHandleRef::UpdateStatus(const lt::torrent_status& status)
{
    m_status = status;
    if (m_rechecking) {
        if (status.errc == lt::errors::torrent_inconsistent_hashes) m_status.errc.clear();
        else m_rechecking = false;
    }
    m_hasStatus = true;
    m_statusStale = m_prioritiesPending;
    if (m_uploadBaseline < 0) m_uploadBaseline = status.all_time_upload;
    if (!(status.flags & lt::torrent_flags::paused)) m_stopping = false;
    if (!status.errc && !m_fileError) m_error.clear();
}

void TorrentHandleRef::SetError(QString message)
{
    // A full disk also makes reads of what it lost fail: the disk stays the cause.
    if (m_fileError) return;
    m_error = std::move(message);
}

bool TorrentHandleRef::RecheckAfterInconsistentHashes()
{
    // libtorrent 2.0.8 now and then finds a hybrid torrent fetched from a magnet link
    // inconsistent though its data is right; a check of the files gets past it. A torrent
    // whose hashes really disagree fails the same way again and ends in error.
    constexpr int MaxRechecks = 2;
    if (!Usable() || m_fileError || m_stopping || m_inconsistentRechecks >= MaxRechecks) {
        m_rechecking = false;
        return false;
    }
    ++m_inconsistentRechecks;
    m_rechecking = true;
    m_statusStale = true;
    m_handle.clear_error();
    m_handle.force_recheck();
    m_handle.resume();
    return true;
}

void TorrentHandleRef::SetFileError(QString message)
{
    if (m_clearingFileError || m_fileError) return;
    m_error = std::move(message);
    m_fileError = true;
}

void TorrentHandleRef::SetPaused(bool paused)
{
    // The engine said so before its next status report.
    if (paused) m_status.flags |= lt::torrent_flags::paused;
    else m_status.flags &= ~lt::torrent_flags::paused;
    if (paused) m_stopping = false;
}

void TorrentHandleRef::PrioritiesApplied(const std::vector<lt::download_priority_t>& held)
{
    m_statusStale = true;
    // Unknown (the engine did not answer): still waiting.
    if (held.empty() || !m_info) return;
    bool same = true;
    for (const TorrentFileEntry& f : m_files) {
        const int level = size_t(f.Index) < held.size() ? int(std::uint8_t(held[size_t(f.Index)])) : 4;
        if (level != TorrentService::ToEnginePriority(f.Priority)) {
            same = false;
            break;
        }
    }
    m_prioritiesPending = !same;
}

void TorrentHandleRef::SetMetadata(std::shared_ptr<const lt::torrent_info> info,
                                   const std::vector<lt::download_priority_t>& priorities)
{
    if (!info || !info->is_valid()) return;
    m_info = std::move(info);
    m_meta = std::make_shared<const TorrentMeta>(MetaOf(*m_info));
    RebuildFiles();
    if (priorities.empty() || m_prioritiesPending) return;
    for (TorrentFileEntry& f : m_files)
        if (size_t(f.Index) < priorities.size())
            f.Priority = TorrentService::FromEnginePriority(int(std::uint8_t(priorities[size_t(f.Index)])));
}

void TorrentHandleRef::SetSaveFolder(const QString& folder)
{
    m_saveFolder = folder;
    RebuildFiles();
}

void TorrentHandleRef::SetTop(const QString& top)
{
    m_top = top == Name() ? QString() : top;
    RebuildFiles();
}

void TorrentHandleRef::ClearError(bool start)
{
    if (!Usable()) return;
    m_handle.clear_error();
    m_status.errc.clear();
    m_error.clear();
    if (start) m_handle.resume();
}

void TorrentHandleRef::Release()
{
    if (!m_held) return;
    m_held = false;
    if (Usable()) m_handle.unset_flags(lt::torrent_flags::upload_mode);
}

QCoro::Task<> TorrentHandleRef::RenameTopAsync(QString top)
{
    const auto service = Service();
    const std::string from = m_info ? m_info->name() : std::string();
    const std::string to = top.toStdString();
    auto renewal = service->RenewAsync(m_key, m_handle, [from, to](lt::add_torrent_params& p) {
        p.renamed_files = TorrentService::RenamesFor(*p.ti, from, to);
        // What the engine found checking files at the old paths was not this torrent's.
        p.have_pieces.clear();
        p.verified_pieces.clear();
        p.unfinished_pieces.clear();
        p.flags |= lt::torrent_flags::upload_mode;
    });
    m_handle = co_await std::move(renewal);
    m_status.flags |= lt::torrent_flags::paused;
    SetTop(top);
}

void TorrentHandleRef::RebuildFiles()
{
    if (!m_meta) return;
    QList<TorrentFileEntry> files;
    QList<TorrentFileEntry> old = std::move(m_files);
    const QList<TorrentMetaFile> user = m_meta->UserFiles();
    files.reserve(user.size());
    const QDir root(m_saveFolder);
    for (const TorrentMetaFile& f : user) {
        TorrentFileEntry e;
        e.Index = f.Index;
        e.Path = f.Path;
        e.Length = f.Length;
        const QString stored = TorrentMeta::WithTop(e.Path, m_meta->Name, Top());
        e.CompletePath = m_saveFolder.isEmpty() ? QString() : root.filePath(stored);
        e.IncompletePath = e.CompletePath;
        files.append(e);
    }
    // Keep the priorities we set before the list was rebuilt (a move).
    if (old.size() == files.size())
        for (qsizetype k = 0; k < files.size(); ++k) files[k].Priority = old[k].Priority;
    m_files = std::move(files);
}

bool TorrentHandleRef::Usable() const
{
    if (Removed || !m_handle.is_valid()) return false;
    const auto service = m_service.lock();
    return service && service->EngineExists();
}

void TorrentHandleRef::Require() const
{
    if (!Usable()) throw InvalidOperationError(L::T("Torrent is not active."));
}

std::shared_ptr<TorrentService> TorrentHandleRef::Service() const
{
    Require();
    return m_service.lock();
}

void TorrentHandleRef::SaveResume() const noexcept
{
    try {
        if (Usable())
            m_handle.save_resume_data(lt::torrent_handle::only_if_modified | lt::torrent_handle::save_info_dict);
    } catch (const std::exception&) {
    }
}

void TorrentHandleRef::SetFilePriority(int index, qint32 priority)
{
    Require();
    m_statusStale = true;
    m_prioritiesPending = true;
    m_handle.file_priority(lt::file_index_t(index), lt::download_priority_t(std::uint8_t(
                                                         TorrentService::ToEnginePriority(priority))));
    for (auto& f : m_files)
        if (f.Index == index) f.Priority = TorrentService::FromEnginePriority(TorrentService::ToEnginePriority(priority));
    SaveResume();
}

void TorrentHandleRef::SetFilePriorities(const QList<qint32>& priorities)
{
    Require();
    if (!m_info) return;
    // Pad files stay at 0; the engine keeps them so anyway.
    std::vector<lt::download_priority_t> levels(size_t(m_info->files().num_files()), lt::dont_download);
    for (qsizetype k = 0; k < m_files.size() && k < priorities.size(); ++k) {
        const int level = TorrentService::ToEnginePriority(priorities[k]);
        levels[size_t(m_files[k].Index)] = lt::download_priority_t(std::uint8_t(level));
        m_files[k].Priority = TorrentService::FromEnginePriority(level);
    }
    m_statusStale = true;
    m_prioritiesPending = true;
    m_handle.prioritize_files(levels);
    SaveResume();
}

QCoro::Task<> TorrentHandleRef::StartAsync()
{
    Require();
    m_stopping = false;
    m_statusStale = true;
    if (m_fileError) {
        // After a disk error the engine only uploads; the user says the disk has
        // room again. Blocks already received when the disk filled keep failing
        // one by one, and each failure puts the engine back in upload mode: cut
        // the peers off, let every queued write end (their errors are old news),
        // and only then start afresh.
        m_fileError = false;
        m_error.clear();
        m_clearingFileError = true;
        try {
            const auto service = Service();
            if (!(m_hasStatus && (m_status.flags & lt::torrent_flags::paused))) {
                auto paused = service->Expect(EventKind::Paused, m_key, service->CallBound());
                m_handle.pause();
                co_await Wait(paused);
            }
            co_await FlushAsync();
            // The failed writes also made pieces fail their check, and the engine
            // blamed (banned) the peers that sent them, here and in its smart-ban
            // records, which clearing the peer list does not reach. A new engine
            // torrent from the resume data drops all of it, as a restart would.
            auto renewal = service->RenewAsync(m_key, m_handle);
            m_handle = co_await std::move(renewal);
        } catch (...) {
            m_clearingFileError = false;
            throw;
        }
        // The last report was about the torrent just replaced: an error it ran
        // into reading what the full disk lost (a part file) is not the new one's.
        m_status.errc.clear();
        m_status.flags &= ~lt::torrent_flags::upload_mode;
        m_error.clear();
        m_clearingFileError = false;
        m_handle.resume();
        co_return;
    }
    m_handle.resume();
    co_return;
}

QCoro::Task<> TorrentHandleRef::FlushAsync()
{
    const auto service = Service();
    auto flushed = service->Expect(EventKind::CacheFlushed, m_key, service->CallBound());
    m_handle.flush_cache();
    co_await Wait(flushed);
}

QCoro::Task<> TorrentHandleRef::StopAsync()
{
    if (m_hasStatus && (m_status.flags & lt::torrent_flags::paused) && !m_stopping) co_return;
    const auto service = Service();
    m_stopping = true;
    auto wait = service->Expect(EventKind::Paused, m_key, service->CallBound());
    m_handle.pause();
    try {
        co_await Wait(wait);
    } catch (...) {
        m_stopping = false;
        throw;
    }
    m_stopping = false;
    SaveResume();
}

QCoro::Task<> TorrentHandleRef::ForceRecheckAsync()
{
    Require();
    m_stopping = false;
    m_statusStale = true;
    m_fileError = false;
    m_error.clear();
    m_handle.clear_error();
    m_handle.unset_flags(lt::torrent_flags::upload_mode);
    m_handle.force_recheck();
    m_handle.resume();
    co_return;
}

QCoro::Task<> TorrentHandleRef::MoveStorageAsync(QString folder)
{
    auto wait = Service()->Expect(EventKind::Moved, m_key, std::nullopt);
    m_handle.move_storage(QFile::encodeName(folder).toStdString(), lt::move_flags_t::fail_if_exist);
    const Event e = co_await Wait(wait);
    if (e.Failed) throw IoError(e.Message);
    SetSaveFolder(e.Path.isEmpty() ? folder : e.Path);
    SaveResume();
}

} // namespace Tarnfetch::Core
