/* The self-extracting stub of the tests: a small 32-bit Windows program that does nothing but
   stand in front of an archive. The component takes it as "ZBSFX.BIN" (a 4-byte version, then
   this program), which must be larger than 30 KB: the table below gives it that size. Its icon
   (sfxstub.rc, drawn by sfxicon.py) is the one SFXIcon replaces. */
#include <windows.h>

static const char room[32 * 1024] = {1};

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR line, int show) {
    (void)instance;
    (void)previous;
    (void)line;
    return room[show & 1023] ? 0 : 1;
}
