/* Module start and exit: parameters, the PCI id table, the character-device
 * region, the class of every node and the PCI driver. */
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/device.h>
#include <linux/err.h>
#include <merlin/merlin.h>
#include <merlin/os_board.h>
#include <merlin/log.h>

/* Brings the driver up in layers and takes it down in reverse. merlin_core_init first has
   linux_module_init make the character-device region, the class and the two minor tables, and only
   then registers the PCI driver, whose probe depends on them. All of this shared state lives in
   g_mod, and node_layer_free releases it both on a failed start and at exit. The parameters are
   plain globals that other parts of the driver can read. */
bool alsa_enable = true;
/* Mode 0444 shows the value in sysfs but allows no writing there, so it is fixed once the module
   is loaded. */
module_param(alsa_enable, bool, 0444);
MODULE_PARM_DESC(alsa_enable, "Enable Morvane soundcard (default is true)");

char *alsa_id;
module_param(alsa_id, charp, 0444);
MODULE_PARM_DESC(alsa_id, "ID string for Morvane soundcard.");

int alsa_index = -1;
module_param(alsa_index, int, 0444);
MODULE_PARM_DESC(alsa_index, "Index value for Morvane soundcard.");

unsigned int kslcom_audio_format_check_interval = 2;
/* Mode 0644 lets root change the value while the module runs, so a reader must expect it to differ
   from one read to the next. The sysfs name is the first argument, not the variable's name. */
module_param_named(audio_check_interval, kslcom_audio_format_check_interval, uint, 0644);
MODULE_PARM_DESC(audio_check_interval, "Interval for audio format check, sec  (0 - disable) (defaults to 2)");

unsigned int kslcom_vgrab_flags;
module_param_named(grab_flags, kslcom_vgrab_flags, uint, 0644);
MODULE_PARM_DESC(grab_flags, "Grabbing mode (phased or port switch, adapting alorithm, etc...)");

unsigned int kslcom_vgrab_measure_interval = 10;
module_param_named(modemeasure_interval, kslcom_vgrab_measure_interval, uint, 0644);
MODULE_PARM_DESC(modemeasure_interval, "Interval for forced VGA mode timings check, sec (defaults to 10)");

unsigned int kslcom_vgrab_adapt_interval = 120;
module_param_named(tune_interval, kslcom_vgrab_adapt_interval, uint, 0644);
MODULE_PARM_DESC(tune_interval,
                 "Interval for periodic brightness and contrast tuning, sec (0 - disable) (defaults to 120)");

module_param_named(loglevel, kslcom_log_level, int, 0644);
MODULE_PARM_DESC(loglevel, "Log level (valid values [0..3], (defaults to 2)");

/* PCI_DEVICE matches any subsystem ids. No entry sets driver_data, so probe has to tell the cards
   apart by the device id itself. The zero entry ends the table and must stay last. */
static const struct pci_device_id merlin_id_table[] = {
    { PCI_DEVICE(MERLIN_VENDOR_ID, 0x3A00) },
    { PCI_DEVICE(MERLIN_VENDOR_ID, 0x4000) },
    { PCI_DEVICE(MERLIN_VENDOR_ID, 0x3B00) },
    { PCI_DEVICE(MERLIN_VENDOR_ID, 0x3B10) },
    { PCI_DEVICE(MERLIN_VENDOR_ID, 0x3D00) },
    { PCI_DEVICE(MERLIN_VENDOR_ID, 0x3E00) },
    { PCI_DEVICE(MERLIN_VENDOR_ID, 0x3F00) },
    { PCI_DEVICE(MERLIN_VENDOR_ID, 0x6000) },
    { 0 },
};
MODULE_DEVICE_TABLE(pci, merlin_id_table);

/* A major of -1 means none is held yet. The same ioctl entry serves 32-bit callers, with no
   translation of the payload before the grabber or board handler gets it. */
struct merlin_module g_mod = {
    .major = -1,
    .node_number_offset = 8,
    .name = "merlin",
    .table_lock = __RWSEM_INITIALIZER(g_mod.table_lock),
    .fops = {
        .owner = THIS_MODULE,
        .read = linux_fops_read,
        .write = linux_fops_write,
        .unlocked_ioctl = linux_fops_ioctl,
        .compat_ioctl = linux_fops_ioctl,
        .open = linux_fops_open,
        .release = linux_fops_release,
    },
    .pci_driver = {
        .name = "merlin",
        .id_table = merlin_id_table,
        .probe = merlin_probe,
        .remove = merlin_remove,
    },
};

/* The tables, the class and the region, whichever exist. */
static void node_layer_free(void)
{
    /* Works on a half-finished start too: kfree and class_destroy both accept NULL. Every node
       must be gone by now, since open and the sysfs lookups index these tables. */
    kfree(g_mod.grabbers);
    kfree(g_mod.boards);
    g_mod.grabbers = NULL;
    g_mod.boards = NULL;
    class_destroy(g_mod.class);
    g_mod.class = NULL;
    /* Runs only when a region is held. The reset to -1 afterwards makes a further start ask for a
       new major. */
    if (g_mod.major > 0)
        __unregister_chrdev((unsigned)g_mod.major, 0, MERLIN_MINORS, g_mod.name);
    g_mod.major = -1;
}

int linux_module_init(const char *name)
{
    int rc;

    kslcom_log(1, "Morvane Systems %s driver version %d.%d.%d.%d loaded\n", name, MERLIN_VERSION_MAJOR,
               MERLIN_VERSION_MINOR, MERLIN_VERSION_PATCH, MERLIN_VERSION_BUILD);

    /* With -1 the call passes 0 and the kernel picks a major, which comes back as a positive rc. A
       preset major would return 0, and g_mod.major then already holds the right number. */
    rc = __register_chrdev(g_mod.major >= 0 ? (unsigned)g_mod.major : 0, 0, MERLIN_MINORS, g_mod.name, &g_mod.fops);
    if (rc < 0) {
        kslcom_log(2, "%s failed to register chrdev, err %d\n", name, rc);
        return rc;
    }
    if (rc > 0)
        g_mod.major = rc;

    g_mod.class = class_create(THIS_MODULE, name);
    if (IS_ERR(g_mod.class)) {
        rc = (int)PTR_ERR(g_mod.class);
        g_mod.class = NULL;
        kslcom_log(2, "%s failed to create class, err %d\n", name, rc);
        goto err;
    }

    /* The tables are read in open and by the sysfs attributes. */
    g_mod.grabbers = kmalloc(MERLIN_MINORS * sizeof(*g_mod.grabbers), GFP_ATOMIC);
    g_mod.boards = kmalloc(MERLIN_MINORS * sizeof(*g_mod.boards), GFP_ATOMIC);
    if (!g_mod.grabbers || !g_mod.boards) {
        rc = -ENOMEM;
        goto err;
    }

    /* Set before any node exists, because the kernel creates these attributes as each device is
       added. They apply to the whole class, board nodes included. */
    g_mod.class->dev_groups = linux_grabber_groups;
    g_mod.class->devnode = linux_devnode;
    /* kmalloc does not clear memory, and a NULL entry is what marks a minor as free. */
    memset(g_mod.grabbers, 0, MERLIN_MINORS * sizeof(*g_mod.grabbers));
    memset(g_mod.boards, 0, MERLIN_MINORS * sizeof(*g_mod.boards));
    return 0;

err:
    node_layer_free();
    return rc;
}

void linux_module_deinit(void)
{
    node_layer_free();
    kslcom_log(1, "%s unloaded\n", g_mod.name);
}

int merlin_core_init(void)
{
    int rc = linux_module_init(g_mod.name);
    if (rc < 0)
        return rc;
    /* Cards already present can be probed inside this call, so the region, class and tables must
       be ready before it. */
    rc = pci_register_driver(&g_mod.pci_driver);
    if (rc) {
        kslcom_log(3, "pci_register_driver err %d\n", rc);
        linux_module_deinit();
        return rc;
    }
    return 0;
}

void merlin_core_exit(void)
{
    /* Removes every card before the tables, the class and the region go. */
    pci_unregister_driver(&g_mod.pci_driver);
    linux_module_deinit();
}

static void __exit merlin_exit(void)
{
    merlin_core_exit();
}

module_init(merlin_core_init);
module_exit(merlin_exit);

MODULE_VERSION("3.31.1.0");
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("merlin driver");
