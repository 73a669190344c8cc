#pragma once

class UpdateDialog;
class UpdateManager;

// The dialog follows the manager's signals and its requests go to the manager; the critical page reads the
// manager's release notes.
void connectUpdateDialog(UpdateDialog* dialog, UpdateManager* manager);
