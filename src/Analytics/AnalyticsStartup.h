#pragma once

class DeploymentSettings;

namespace Quillmere::Analytics {

class QuillmereAnalyticsManager;

// Configures the manager at start-up from the deployment and the stored choices. The user's stored
// consent is applied before anything is tracked, so a user who switched analytics off sends nothing,
// not even the start of the run.
void startAnalytics(QuillmereAnalyticsManager& manager, const DeploymentSettings& deployment);

}  // namespace Quillmere::Analytics
