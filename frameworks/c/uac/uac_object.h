/*
 * uac_object.h - the small single-inheritance object model of the
 * configuration framework and the socket classes.
 *
 * Every class has one class table in writable static data; every object
 * begins with a pointer to its class table. A table is a sequence of
 * pointer-sized words:
 *   word 0  class mask (the class's own bit, OR its ancestors' once complete)
 *   word 1  parent table (NULL only for object_base)
 *   word 2  destructor (self, free flag)
 *   word 3  child constructor: completes the table on first use, then holds
 *           VFTBL_child_constructor_NULL
 *   word 4+ method slots in the family's fixed order (slot numbers count from
 *           word 0, so the first method slot is slot 4), then, for option
 *           sets, data words.
 * A slot holds the class's own function, VFTBL_INHERIT (take the parent's
 * entry when the table is completed) or NULL (abstract at this level).
 *
 * A family declares its tables as records that begin with object_vftbl_t and
 * continue with pointer-sized slots (function pointers or data pointers).
 *
 * Construction of an object of class K: object_prepare_class(K's table),
 * store the table in the object's first field, initialise the fields.
 * Ending an object: its destructor slot with free flag 1 (object_destroy);
 * free flag 0 tears it down without releasing its storage. Each destructor
 * releases what its own fields own, moves the object's table pointer to the
 * parent table and calls the parent's destructor last; the chain ends in
 * object_base_destructor, which frees the storage (with free()) when the
 * flag is set. Objects of these classes are therefore allocated with malloc
 * (zv_uac_malloc and friends).
 *
 * Tables are completed once and then constant; they are never freed.
 */
#ifndef UAC_OBJECT_H
#define UAC_OBJECT_H

#include <stdint.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Destructor slot: releases what |self|'s class owns; frees it when |free_flag| is non-zero. */
typedef void (*object_destructor_t)(void *self, int free_flag);
/* Child-constructor slot: completes its class's table. */
typedef void (*object_child_constructor_t)(void);

/* The four words every class table starts with. */
typedef struct object_vftbl {
    uint64_t class_mask;                          /* own bit, then OR of every ancestor's bit */
    struct object_vftbl *parent;                  /* parent class table; NULL for object_base */
    object_destructor_t destructor;               /* ends an object of this class */
    object_child_constructor_t child_constructor; /* completes this table; then the no-op */
} object_vftbl_t;

/* Slot number of the first method slot. */
#define VFTBL_FIRST_METHOD_SLOT 4

/* An object: every object of the model begins with its class table pointer. */
typedef struct object {
    object_vftbl_t *vftbl; /* the object's current class table */
} object_t;

/* Class bits. */
#define OBJECT_CLASS_BASE 0x1ull
#define OBJECT_CLASS_SOCKET 0x2ull
#define OBJECT_CLASS_SOCKET_TCP 0x4ull
#define OBJECT_CLASS_SOCKET_SSL 0x8ull
#define OBJECT_CLASS_BASE_OPTION_SET 0x10ull
#define OBJECT_CLASS_USER 0x20ull
#define OBJECT_CLASS_DOCROOT 0x40ull
#define OBJECT_CLASS_TRUNK 0x80ull
#define OBJECT_CLASS_DATABASE 0x100ull
#define OBJECT_CLASS_CENTRAL_SERVER 0x200ull
#define OBJECT_CLASS_HTTP_SERVER 0x400ull
#define OBJECT_CLASS_CONF_V1 0x800ull
#define OBJECT_CLASS_VLINK_V1 0x1000ull
#define OBJECT_CLASS_SERVER 0x2000ull
#define OBJECT_CLASS_PROVIDER 0x4000ull
#define OBJECT_CLASS_PROCESS 0x8000ull
#define OBJECT_CLASS_WATCH 0x10000ull
#define OBJECT_CLASS_RPROXY 0x20000ull
#define OBJECT_CLASS_CLIENT 0x40000ull
#define OBJECT_CLASS_LOGGING 0x80000ull

/*
 * The inheritance placeholder: a slot holding its address (VFTBL_INHERIT)
 * takes the parent's entry when the table is completed. Only its address
 * is used.
 */
#ifdef __cplusplus
ZV_END_DECLS
namespace zv_uac_detail {
extern const uint64_t _uac_inheritance_placeholder;
} // namespace zv_uac_detail
ZV_BEGIN_DECLS
#endif
#define VFTBL_INHERIT ((void *)&::zv_uac_detail::_uac_inheritance_placeholder)

/* The root class table (4 words, no method slots, mask OBJECT_CLASS_BASE). */
extern object_vftbl_t object_base_vftbl;

/*
 * Completes |child| from |parent|: ORs the parent's mask into the child's,
 * sets the child's parent word, and for each of the first |count| method
 * slots (slots 4 to 3 + |count|) that holds VFTBL_INHERIT copies the
 * parent's slot (NULL stays NULL; a function stays). Finally stores
 * VFTBL_child_constructor_NULL in the child's child-constructor word. A
 * |count| of 0 or less copies no slot but does the rest. Both tables must
 * have at least 4 + |count| words. NULL tables are ignored.
 */
void VFTBL_combine(object_vftbl_t *parent, object_vftbl_t *child, int count);

/*
 * The child-constructor word of a completed table: object_prepare_class and
 * the classes' own constructors see this value and complete the table no
 * more; called all the same, it does nothing.
 */
void VFTBL_child_constructor_NULL(void);

/*
 * Runs the child constructor of |table| unless the table is already
 * complete. Completion is serialised process-wide, so the first objects of
 * a class may be constructed on several threads at once; later calls cost
 * one atomic read. NULL is ignored.
 */
void object_prepare_class(object_vftbl_t *table);

/* Root destructor: frees |self| with free() when |free_flag| is non-zero. */
void object_base_destructor(void *self, int free_flag);

/*
 * Destructor of a class that owns nothing of its own: moves |self|'s table
 * pointer to the parent of its current table and calls that parent's
 * destructor with the same arguments. |self| must have a class table.
 */
void object_skip_destructor(void *self, int free_flag);

/*
 * Ends |self| through its class table's destructor with free flag 1 (its
 * storage is released). NULL, or an object without table, is ignored.
 */
void object_destroy(void *self);

/* Non-zero when |self|'s class is |mask|'s class or a descendant of it (0 for NULL). */
int object_is_a(const void *self, uint64_t mask);

ZV_END_DECLS

#endif /* UAC_OBJECT_H */
