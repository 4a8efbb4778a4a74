<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 4.01 Transitional//EN" "http://www.w3.org/TR/html4/loose.dtd">
<html>
<head>
<meta http-equiv="Content-Type" content="text/html; charset=UTF-8">
<title></title>
<link rel="stylesheet" type="text/css" href="image.css" media="screen">
</head>
<body>
<h1><img src="Logopelmor.png" alt="" align="middle"> View Selection @_HTML:SELECTION_NAME_@</h1>
<p><a class="link" href="./">Back to thumbnails</a></p>
<form name="delselection" action="selection" method="POST">
<table class="imagetable" width="100%">
<tr>
@@TABLE@@
<td align="center">
<table border="0" cellspacing="0" cellpadding="0">
<tr>
<td><img src="@_URL:LINKS_@?size=50000" alt="@_HTML:IMAGES_@"></td>
<td style="background-image: url(RR.png); background-repeat: repeat-y;"></td>
</tr>
<tr>
<td width="5" style="background-image: url(BB.png); background-repeat: repeat-x;"></td>
<td height="5" style="background-image: url(BR.png); background-repeat: no-repeat;">&nbsp;</td>
</tr>
</table>
<input type="checkbox" name="img_@_TABLE_LINE_@" value="@_HTML:IMAGES_@">
</td>
@@IF@@ @_MOD(3):TABLE_LINE_@ = 0
</tr>
<tr>
@@END_IF@@
@@END_TABLE@@
</tr>
</table>
<p>
<a href="selection?template=selection_full.tpl&amp;name=@_URL_COMPONENT:SELECTION_NAME_@&amp;list=" title="this link permit save the selection in a folder using the browser">View Selection in Full Resolution</a>
&nbsp;&nbsp;
<a href="selection?template=selection_2m.tpl&amp;name=@_URL_COMPONENT:SELECTION_NAME_@&amp;list=" title="this link permit save the selection in a folder using the browser in 2000000 pixels">View Selection in 2m pixels</a>
</p>
<input type="hidden" name="name" value="@_HTML:SELECTION_NAME_@">
<input type="submit" name="cmd" value="remove">
</form>
<form name="selection" action="selection">
<input type="hidden" name="name" value="@_HTML:SELECTION_NAME_@">
<p><b><i>Send selection to email :</i></b></p>
<table>
<tr>
<td>Destination email address :</td>
<td><input type="text" name="to" size="40" value="&lt;Adresse email du destinataire ...&gt;"></td>
</tr>
<tr>
<td>Image size :</td>
<td><select name="size">
<option value="600000">Reduced resolution image (600_000 px)</option>
<option value="full size">Full Resolution</option>
</select></td>
</tr>
<tr>
<td>Message :</td>
<td><textarea name="msg" rows="3" cols="50">&lt;Message&gt;</textarea></td>
</tr>
</table>
<input type="submit" name="cmd" value="send">
</form>
</body>
</html>
