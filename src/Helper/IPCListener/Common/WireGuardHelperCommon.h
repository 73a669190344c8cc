#pragma once

// The helper's set-up shared by every platform's service. The helper's main does its start-up steps itself, so
// nothing calls it.
void commonSetup();
