#pragma once

#include "syncfileitem.h"

namespace Brelo {
class PropagatorJob;
}

// The items discovery hands to one upload or download job, and the wait for that job.

// Writes content to root/rel (making its folders) with a modification time ageSeconds ago, old
// enough to upload by default, and answers the item discovery makes for the new local file.
Brelo::SyncFileItemPtr makeUploadItem(
    const QString &root, const QString &rel, const QByteArray &content, qint64 ageSeconds = 60);

// The item discovery makes for a file on the server that is to be downloaded.
Brelo::SyncFileItemPtr makeDownloadItem(
    const QString &path, quint64 size, const QByteArray &etag = "e1", trevl_instructions_e instruction = INST_NEW);

// Starts the job from the event loop and answers the status it finished with; Unset when it did
// not finish within timeoutMs.
Brelo::SyncFileItem::Status runTransferJob(Brelo::PropagatorJob *job, int timeoutMs);
