// The precompiled headers of the window tests are made with this target; it has no code.
