// Takes the calling thread's GL context away and gives it back, for loads
// made as a program makes them before its window exists.
#pragma once

// Leaves no context current; false when none was current to begin with.
bool DropGlContext();
// Makes the dropped context current again.
void RestoreGlContext();
