/* A stand-in logon module for the module check's tests. The build compiles it into PE images
   with the mingw-w64 toolchain and, on Linux, into ELF objects with the host compiler; macros
   on the command line choose what it exports (EXPORT is the toolchain's export attribute). */
#ifndef EXPORT
#define EXPORT
#endif

EXPORT long DllRegisterServer(void) { return 0; }

#ifdef WITH_CLASS_OBJECT
/* CLASS_E_CLASSNOTAVAILABLE for every class: the tests never load it. */
EXPORT long DllGetClassObject(const void* clsid, const void* iid, void** out) {
  (void)clsid;
  (void)iid;
  *out = 0;
  return (long)0x80040111L;
}
#endif

#ifdef WITH_MAIN
int main(void) { return 0; }
#endif
