#pragma once

#include <QString>

#include "Analytics/AnalyticsTypes.h"

class DeploymentSettings;

namespace Quillmere::Analytics {

class QuillmereAnalyticsManager;

// Configures the manager at start-up from the deployment and the stored choices. The user's stored
// consent is applied before anything is tracked, so a user who switched analytics off sends nothing,
// not even the start of the run. The back end selected on the sign-in screen (empty without a window) decides the
// environment over the one detected from the process. A signed-in user's id (else empty) becomes the user context;
// mode is the device's stored mode, which the start of the run and every later event report.
void startAnalytics(QuillmereAnalyticsManager& manager, const DeploymentSettings& deployment,
                    const QString& loginBackendSelection, const QString& signedInUserId, OperationMode mode);

// After a sign-in with a user id, or after a sign-out.
void applySignInState(QuillmereAnalyticsManager& manager, bool signedIn, const QString& userId);

}  // namespace Quillmere::Analytics
