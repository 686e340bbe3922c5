/*
 * zv_except.h - the C boundary: no C++ exception leaves a function of the C
 * interface (C++ only).
 *
 * The library is C++ behind C linkage. Standard containers and strings
 * throw std::bad_alloc when memory runs out (and a few other exceptions on
 * misuse); an exception that reached a C caller would unwind through frames
 * that cannot handle it and end the process. So every extern "C" function
 * whose body can throw ends in one handler, written as a function-try-block
 * that maps the exception to a result:
 *
 *   int zv_thing(const char *text) try {
 *       std::vector<char> copy(text, text + strlen(text));
 *       ...
 *       return 0;
 *   } catch (...) {
 *       return zv::exception_code(__func__);   // ENOMEM for std::bad_alloc
 *   }
 *
 * A function whose result is not a result code returns its failure value
 * (NULL, -1, 0) after calling zv::exception_code, which also logs.
 *
 * Code that can handle a failure where it happens (skip an entry, report a
 * short result) catches it there instead; the boundary is the last line.
 */
#ifndef ZV_EXCEPT_H
#define ZV_EXCEPT_H

#ifndef __cplusplus
#error "zv_except.h is the C++ side of the C boundary"
#endif

namespace zv {

/*
 * The result code of the exception being handled: ENOMEM for std::bad_alloc
 * (and std::bad_array_new_length); the error number of a std::system_error
 * of the system or generic category; EINTERNAL1 for any other exception.
 * Logs one ERR line naming |where| (the function, normally __func__) and
 * what was thrown. Call it only inside a catch handler.
 */
int exception_code(const char *where) noexcept;

} // namespace zv

#endif /* ZV_EXCEPT_H */
