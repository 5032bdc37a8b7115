// A DLL named fbclient.dll that is no Firebird client: it lacks the entry point.
extern "C" __declspec(dllexport) int tavrion_not_a_firebird_client() { return 0; }
