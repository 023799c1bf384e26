#pragma once
// The application object for the window tests: always headless, whatever the
// environment says, so that no window or box ever waits for a user.
void EnsureGuiApp();
