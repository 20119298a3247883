#pragma once

#include <QtGlobal>

namespace Brelo {

// Per-folder settings of one sync run, handed from the folder through the engine to the
// propagator, which keeps a copy for its jobs.
struct SyncOptions {
    // New remote folders at least this large wait for the user's consent; -1: no limit.
    qint64 _newBigFolderSizeLimit = -1;
    bool _confirmExternalStorage = false;
    bool _moveFilesToTrash = false;
    // First chunk size of chunked uploads, and the bounds of the size they adapt to.
    quint64 _initialChunkSize = 10 * 1000 * 1000;
    quint64 _minChunkSize = 1 * 1000 * 1000;
    quint64 _maxChunkSize = 100 * 1000 * 1000;
    // How long one chunk upload should take, in milliseconds; 0 keeps the chunk size fixed.
    qint64 _targetChunkUploadDuration = 60 * 1000;
    bool _parallelNetworkJobs = true;
    // Local files changed more recently than this, in milliseconds, are still being written and
    // wait for a later run instead of going up half-written.
    qint64 _minimumFileAgeForUpload = 2000;
};

}
