// SPDX-License-Identifier: GPL-2.0
/*
 * Reference driver for wanprobe: network devices that answer the WAN status
 * request, SIOCDEVPRIVATE + 11, with a 32-bit word in the first four bytes
 * of ifr_ifru, in host byte order. A vendor driver does the same from its
 * hardware state.
 *
 *   insmod wanprobe_drv.ko names=wan26,wan22,wanfail words=0x4000000,0x400000,0 errors=0,0,5
 *
 * creates one device per name (at most 15 characters); a device with a
 * non-zero error fails the request with that error code instead.
 */
#include <linux/etherdevice.h>
#include <linux/module.h>
#include <linux/netdevice.h>
#include <linux/sockios.h>
#include <linux/version.h>

#define WPD_MAX_DEVS 8
#define WPD_SIOC_STATUS (SIOCDEVPRIVATE + 11)

static char *names[WPD_MAX_DEVS];
static int n_names;
module_param_array(names, charp, &n_names, 0444);
MODULE_PARM_DESC(names, "device names");

static uint words[WPD_MAX_DEVS];
module_param_array(words, uint, NULL, 0444);
MODULE_PARM_DESC(words, "each device's status word");

static uint errors[WPD_MAX_DEVS];
module_param_array(errors, uint, NULL, 0444);
MODULE_PARM_DESC(errors, "each device's error code for the request, 0 to answer it");

struct wpd_priv {
	u32 word;
	int err;
};

static struct net_device *devs[WPD_MAX_DEVS];

static int wpd_status(struct net_device *dev, struct ifreq *ifr, int cmd)
{
	const struct wpd_priv *p = netdev_priv(dev);

	if (cmd != WPD_SIOC_STATUS)
		return -EOPNOTSUPP;
	if (p->err)
		return -p->err;
	/* the kernel copies the record back to the caller on success */
	memcpy(&ifr->ifr_ifru, &p->word, sizeof(p->word));
	return 0;
}

#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 15, 0)
static int wpd_siocdevprivate(struct net_device *dev, struct ifreq *ifr,
			      void __user *data, int cmd)
{
	return wpd_status(dev, ifr, cmd);
}
#endif

static netdev_tx_t wpd_xmit(struct sk_buff *skb, struct net_device *dev)
{
	dev_kfree_skb(skb);
	return NETDEV_TX_OK;
}

static const struct net_device_ops wpd_ops = {
	.ndo_start_xmit = wpd_xmit,
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 15, 0)
	.ndo_siocdevprivate = wpd_siocdevprivate,
#else
	.ndo_do_ioctl = wpd_status,
#endif
};

static void wpd_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &wpd_ops;
	eth_hw_addr_random(dev);
}

static void wpd_remove(void)
{
	int i;

	for (i = 0; i < n_names; i++) {
		if (!devs[i])
			continue;
		unregister_netdev(devs[i]);
		free_netdev(devs[i]);
		devs[i] = NULL;
	}
}

static int __init wpd_init(void)
{
	int i, err;

	for (i = 0; i < n_names; i++) {
		struct wpd_priv *p;

		if (strlen(names[i]) >= IFNAMSIZ) {
			err = -EINVAL;
			goto fail;
		}
		devs[i] = alloc_netdev(sizeof(*p), names[i], NET_NAME_USER, wpd_setup);
		if (!devs[i]) {
			err = -ENOMEM;
			goto fail;
		}
		p = netdev_priv(devs[i]);
		p->word = words[i];
		p->err = errors[i];
		err = register_netdev(devs[i]);
		if (err) {
			free_netdev(devs[i]);
			devs[i] = NULL;
			goto fail;
		}
	}
	return 0;
fail:
	wpd_remove();
	return err;
}

static void __exit wpd_exit(void)
{
	wpd_remove();
}

module_init(wpd_init);
module_exit(wpd_exit);
MODULE_DESCRIPTION("wanprobe reference driver: devices answering the WAN status request");
MODULE_LICENSE("GPL");
