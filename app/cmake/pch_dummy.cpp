// Carries the application's shared precompiled header.
